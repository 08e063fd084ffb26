# Kanban columns of marketplace tasks across two real daemons, and the board and card routes of
# one, read from their databases with the sqlite3 program. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_kanban_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kanban_api_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    PROCESSORS 2)
  target_compile_definitions(velk_kanban_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_kanban_process_test velk_daemon_testmain velk)
endif()

# Cards kept in step between two real daemons by signed card messages, and a hostile js-libp2p
# peer on the card topic and stream.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_kanban_sync_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_sync_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_kanban velk_identity velk_jws velk_testsupport velk_base mf
         nlohmann_json::nlohmann_json
    PROCESSORS 3)
  target_compile_definitions(velk_kanban_sync_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_kanban_sync_process_test velk_daemon_testmain velk)
endif()
