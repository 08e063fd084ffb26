# Disputes across real daemons on loopback: a publisher's and a claimant's daemon take a task to
# a rejection, the claimant disputes it, and the dispute routes answer over real HTTP, with
# hostile js-libp2p peers on the dispute and sync streams; five daemons take a dispute from
# filing to its end, with a hostile js-libp2p peer on the dispute stream, and again with three
# of them away in turn. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  # Two daemons and a js peer for the process test, five and a js peer for the net test. The
  # catch-up run spends most of its minutes waiting out the dispute windows, so it leaves room
  # for other tests beside it.
  set(cost_disputes_process PROCESSORS 1 COST "ClaimantDisputes" 3)
  set(cost_disputes_net PROCESSORS 6 COST "NodesAwayDuring" 3
      SECONDS "NodesAwayDuring" 450 "FiveNodes" 60)
  foreach(t disputes_process disputes_net)
    velk_test(velk_${t}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
              ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
      DEPS velk_disputes velk_identity velk_store velk_testsupport velk_base mf nlohmann_json::nlohmann_json
      ${cost_${t}})
    target_compile_definitions(velk_${t}_test PRIVATE
      VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
    add_dependencies(velk_${t}_test velk_daemon_testmain velk)
  endforeach()
endif()
