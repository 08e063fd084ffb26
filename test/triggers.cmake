# Wake-up triggers across processes: real daemons on loopback waking the fake agent runtime of
# test/triggers (Python standard library). Run them inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_triggers)
  velk_test(velk_triggers_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggers_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/triggers_exec_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "TwoDaemons" 3 SECONDS "ExecBindingsAndTimerTicks" 70)
  target_compile_definitions(velk_triggers_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_triggers_process_test velk_daemon_testmain velk)
endif()
