# Cross-process tests of the command line: the built velk binary against fake local servers
# and its own foreground daemon, each run with a temporary data folder.
velk_test(velk_cli_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_process_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
  DEPS velk_base nlohmann_json::nlohmann_json Threads::Threads util SQLite::SQLite3
  COST "SecondDaemonRefused|TakeoverStops|FirstCommandStartsTheBackgroundDaemon" 2)
add_dependencies(velk_cli_process_test velk)
