# Packing and unpacking a 100 MiB bundle of many files, beside tar czf / tar xzf of the same
# folder in the same run.
velk_bench(bundle_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bundle_pit_bench.cpp
  DEPS velk_bundle)
