# The read-only task views of the command line (board, review, watch) against real daemons.
if(TARGET velk_daemon AND VELK_TESTS)
  velk_test(velk_cli_tasks_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_tasks_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base mf nlohmann_json::nlohmann_json PROCESSORS 2)
  target_compile_definitions(velk_cli_tasks_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_cli_tasks_process_test velk_daemon_testmain velk)
endif()
