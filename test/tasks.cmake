# Tasks across real daemons on loopback: publisher and claimant nodes, the task routes over real
# HTTP. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_tasks_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_tasks velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "HostileGossipPeer" 3 "RoutesAnswer" 1)
  target_compile_definitions(velk_tasks_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_process_test velk_daemon_testmain velk)

  # Bids, private tasks, board sync and a hostile peer across three daemons.
  velk_test(velk_tasks_market_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_market_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_tasks velk_store velk_protocol velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    PROCESSORS 4 COST "BoardSync" 3 "TwoLargeBoards" 2
    SECONDS "TwoLargeBoards" 55 "BoardSyncBringsAMissed" 50)
  target_compile_definitions(velk_tasks_market_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_market_test velk_daemon_testmain velk)
endif()

# The timers, the lease reaper and the runtime routes across real daemons.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_tasks_lifecycle_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_lifecycle_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_tasks velk_store velk_identity velk_testsupport velk_base mf
         nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "RuntimeRoutes" 1)
  target_compile_definitions(velk_tasks_lifecycle_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_lifecycle_process_test velk_daemon_testmain velk)
endif()

# Split tasks across two daemons, and hostile slot messages from a js-libp2p peer.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_tasks_split_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_split_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_tasks velk_identity velk_testsupport velk_base mf nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "HostileSlot" 3)
  target_compile_definitions(velk_tasks_split_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_split_process_test velk_daemon_testmain velk)
endif()

# The task API under 64 concurrent clients across two real daemons.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_tasks_stress_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_stress_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    # 64 clients and two daemons keep several cores busy.
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json PROCESSORS 4
    SECONDS "SixtyFour" 50)
  target_compile_definitions(velk_tasks_stress_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_stress_test velk_daemon_testmain)
endif()

# Claim races, reclaim and the credit log across three daemons.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_tasks_trust_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_trust_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_tasks velk_store velk_identity velk_jws velk_testsupport velk_base mf
         nlohmann_json::nlohmann_json
    PROCESSORS 3 COST "Flood" 2 "FellSilent" 2 "DepositLock" 2 SECONDS "FellSilent" 100)
  target_compile_definitions(velk_tasks_trust_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_tasks_trust_test velk_daemon_testmain velk)
endif()
