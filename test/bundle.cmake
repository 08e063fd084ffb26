# Task bundles across daemons: uploads through the API travel to the publisher's node over the
# bundle protocol; downloads pull from peers. Run inside scripts/netns-run.
if(TARGET velk_daemon AND VELK_TESTS)
  velk_test(velk_bundle_net_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle_net_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_bundle velk_identity velk_store nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "UploadsReachThePublisher" 3 "UploadRefusals" 1)
  target_compile_definitions(velk_bundle_net_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_bundle_net_test velk_daemon_testmain velk)
endif()

if(VELK_TESTS)
  velk_test(velk_bundle_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle_cli_test.cpp
    DEPS velk_testsupport velk_base velk_bundle LibArchive::LibArchive ZLIB::ZLIB nlohmann_json::nlohmann_json)
  add_dependencies(velk_bundle_cli_test velk)
endif()
