# Runs of a manifest of one layer of 10 `true` nodes (confined, recorded, in parallel), beside
# starting /bin/sh -c true 10 times directly in the same run.
velk_bench(velk_pithcase_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pithcase_bench.cpp
  DEPS velk_pithcase velk_store velk_bundle)
