# The intent ontology: merges per second of 100-node patches through the ontology store, beside
# the same upserts run straight through SQLite in the same run. Run by hand.
velk_bench(velk_ontology_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ontology_bench.cpp
  DEPS velk_knowledge velk_store SQLite::SQLite3 nlohmann_json::nlohmann_json)
