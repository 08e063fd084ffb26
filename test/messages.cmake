# Direct messages, the outbox and topic rooms across real daemons on loopback, with a raw
# libp2p host in the test acting as a hostile peer. Run them inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_messages)
  velk_test(velk_messages_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_messages velk_outbox velk_outbox_frame velk_identity velk_p2p velk_testsupport
         velk_base mf SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 3 COST "OutboxBelieves" 1)
  target_compile_definitions(velk_messages_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_messages_process_test velk_daemon_testmain velk)
endif()
