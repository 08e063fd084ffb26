# Start-up cost of the store: open and migrate a database file.
velk_bench(velk_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_open_bench.cpp
  DEPS velk_store)
