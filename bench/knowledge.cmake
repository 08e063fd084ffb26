# Workflow graphs: inserts per second through POST /api/knowledge/dag and search latency over
# 100,000 nodes through POST /api/knowledge/search, each beside the same rows written and matched
# straight through SQLite in the same run. Run by hand.
velk_bench(velk_knowledge_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/knowledge_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_knowledge velk_identity velk_store velk_daemon velk_features velk_p2p
       SQLite::SQLite3 nlohmann_json::nlohmann_json Threads::Threads)
