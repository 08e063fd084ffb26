# Execution manifests across real daemons on loopback: inline runs, root-only routes, runs left
# by a stopped daemon, remote nodes between two daemons, a hostile js-libp2p client of the
# execution protocol and manifest tasks. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_pithcase)
  velk_test(velk_pithcase_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pithcase_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "PithcaseNet" 3
    SECONDS "NodesRunOnly|ManifestTask|EndlessOutput" 40)
  target_compile_definitions(velk_pithcase_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_pithcase_process_test velk_daemon_testmain)
endif()
