# Knowledge receipts: level-2 extractions with a bundle's workflow per second, each stored,
# beside ingesting the same receipts without extraction in the same run. Run by hand.
velk_bench(velk_receipts_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receipts_bench.cpp
  DEPS velk_knowledge velk_store velk_bundle nlohmann_json::nlohmann_json)
