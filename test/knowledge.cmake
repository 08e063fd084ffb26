# Workflow graphs across real daemons on loopback: the knowledge routes over real HTTP, the
# full-text index read straight through SQLite, the graphs surviving a restart, gossip between
# two nodes, the sync catching up a third in batches and an exchange of over 1 MiB each way,
# and the knowledge commands. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_knowledge)
  velk_test(velk_knowledge_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/knowledge_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_knowledge velk_identity velk_testsupport velk_base mf SQLite::SQLite3
         nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "GossipAndSync" 3)
  target_compile_definitions(velk_knowledge_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_knowledge_process_test velk_daemon_testmain velk)
endif()

# The agent finder across real daemons: seeds in the data folder, the find-agent, orchestration
# and unified search routes, the finder commands, and a step bound to another node by its card
# and its name. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_knowledge)
  velk_test(velk_finder_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/finder_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 2)
  target_compile_definitions(velk_finder_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_finder_process_test velk_daemon_testmain velk)
endif()

# The intent ontology across real daemons: its routes, a patch announced to a js gossipsub
# subscriber, recoveries, tag suggestions in the name registration, and two daemons where every
# accepted task teaches the publisher's node. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_knowledge)
  velk_test(velk_ontology_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ontology_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 2)
  target_compile_definitions(velk_ontology_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_ontology_process_test velk_daemon_testmain velk)
endif()

# Knowledge receipts across two real daemons: one receipt per task the publisher settles, its
# block and routes, none for a task given back. Run inside scripts/netns-run.
if(TARGET velk_daemon_testmain AND TARGET velk_knowledge)
  velk_test(velk_receipts_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/receipts_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base SQLite::SQLite3 nlohmann_json::nlohmann_json
    PROCESSORS 2)
  target_compile_definitions(velk_receipts_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>"
    VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_receipts_process_test velk_daemon_testmain velk)
endif()
