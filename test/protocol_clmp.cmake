# Lifecycle envelopes through a running daemon over real HTTP, and envelopes signed by an
# independent Node signer (cborg, @libp2p/crypto) checked against our signing input and CID.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(clmp_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/clmp_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_clmp velk_identity velk_testsupport velk_base nlohmann_json::nlohmann_json)
  target_compile_definitions(clmp_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(clmp_process_test velk_daemon_testmain)
endif()
velk_test(clmp_golden_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/clmp_golden_test.cpp
  DEPS velk_clmp velk_identity velk_testsupport velk_base nlohmann_json::nlohmann_json)
