# Cross-process tests of the name service: daemons on loopback that learn names from one
# another through gossip, the DHT and the name RPC stream. Run them inside scripts/netns-run.
if(TARGET velk_daemon AND VELK_TESTS)
  velk_test(velk_ans_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ans_net_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_ans velk_identity mf nlohmann_json::nlohmann_json
    PROCESSORS 1 COST "GossipDHTPeerAndUnregister|PublishedCardReachesPeer" 3
    SECONDS "PeerBounds\\.Flood" 130)
  target_compile_definitions(velk_ans_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_ans_process_test velk_daemon_testmain velk)
endif()
