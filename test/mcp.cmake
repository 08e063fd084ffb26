# The MCP tool server and the lean commands as an agent uses them: the built velk binary
# against a real daemon on loopback. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_mcp_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base nlohmann_json::nlohmann_json PROCESSORS 2
    SECONDS "RunPastTheCaptureCap" 60)
  target_compile_definitions(velk_mcp_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_mcp_process_test velk_daemon_testmain velk)
endif()
