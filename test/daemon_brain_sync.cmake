# Partial synchronisation of a board's knowledge on three real daemons on loopback (the relevance
# map, the fetch stream, receipts, the coverage filter), sedimentation and the curator over real
# HTTP. Run it inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_brain)
  velk_test(velk_brain_sync_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_sync_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_brain velk_identity nlohmann_json::nlohmann_json
         SQLite::SQLite3
    PROCESSORS 2 COST "ThreeDaemonsShareKnowledge" 3 "HostilePeer" 3 "HostilePeerOnTheStream" 2 "DeadlineOpensTheBoard" 3 "FetchOverAJsRelayOnly" 3)
  target_compile_definitions(velk_brain_sync_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_brain_sync_process_test velk_daemon_testmain velk)
endif()
