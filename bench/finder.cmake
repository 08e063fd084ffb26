# The agent finder: find-agent requests per second through POST /api/knowledge/findagent over
# 10,000 templates, beside the bare full-text match of the same words on the same table in the
# same run. Run by hand.
velk_bench(velk_finder_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/finder_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_knowledge velk_identity velk_store velk_daemon velk_features velk_p2p
       SQLite::SQLite3 nlohmann_json::nlohmann_json Threads::Threads)
