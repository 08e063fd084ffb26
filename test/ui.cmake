# The built-in pages against a live daemon (over HTTP and in headless Chromium when installed)
# and the plan commands of the command line.
if(TARGET velk_daemon AND TARGET velk AND VELK_TESTS)
  velk_test(velk_ui_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base nlohmann_json::nlohmann_json
    COST "Browser" 3)
  # Screenshots of the rendered pages stay in the build folder as artefacts of the run.
  target_compile_definitions(velk_ui_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_UI_SHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}/ui-screenshots")
  add_dependencies(velk_ui_process_test velk_daemon_testmain velk)
endif()
