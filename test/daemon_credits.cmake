# Credits across real daemons on loopback and against a js-libp2p gossipsub peer. Run them
# inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_credits)
  velk_test(velk_credits_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/credits_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_credits velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    COST "ThreeNodes" 4)
  target_compile_definitions(velk_credits_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_credits_process_test velk_daemon_testmain velk)
endif()
