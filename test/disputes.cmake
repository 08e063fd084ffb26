# Disputes across real daemons on loopback: a publisher's and a claimant's daemon take a task to
# a rejection, the claimant disputes it, and the dispute routes answer over real HTTP. Run inside
# scripts/netns-run.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_disputes_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/disputes_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_disputes velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json)
  target_compile_definitions(velk_disputes_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_disputes_process_test velk_daemon_testmain velk)
endif()

# A dispute across five daemons and a hostile js-libp2p peer on the dispute stream.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_disputes_net_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/disputes_net_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_disputes velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json)
  target_compile_definitions(velk_disputes_net_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_disputes_net_test velk_daemon_testmain velk)
endif()
