# Reputation across real daemons on loopback and against a js-libp2p gossipsub peer. Run them
# inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_reputation)
  velk_test(velk_reputation_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/reputation_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_reputation velk_store velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    COST "TwoNodes" 3)
  target_compile_definitions(velk_reputation_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_reputation_process_test velk_daemon_testmain velk)
endif()
