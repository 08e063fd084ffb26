# The collective brain on real daemons on loopback, over real HTTP: the routes' refusals, a board
# across a restart, boards replicated between nodes and a hostile js-libp2p peer. Run it inside
# scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_brain)
  velk_test(velk_brain_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_brain velk_identity nlohmann_json::nlohmann_json
         SQLite::SQLite3
    PROCESSORS 2 COST "ThreeDaemonsConverge" 3 "HostilePeer" 3
    SECONDS "SubscriptionEndsWithItsBoard" 70)
  target_compile_definitions(velk_brain_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_brain_process_test velk_daemon_testmain velk)
endif()
# Knowledge conclusions between daemons: push, submission, pull and a hostile peer.
if(TARGET velk_daemon_testmain AND TARGET velk_brain)
  velk_test(velk_brain_plasma_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_plasma_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_brain velk_bundle velk_identity
         nlohmann_json::nlohmann_json SQLite::SQLite3
    PROCESSORS 2 COST "ConclusionsSpreadSubmitAndArePulled" 3)
  target_compile_definitions(velk_brain_plasma_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_brain_plasma_process_test velk_daemon_testmain velk)
endif()
