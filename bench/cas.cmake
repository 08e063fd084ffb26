# Block store put/get against raw RocksDB with the same bytes, and CBOR encode/decode rates.
velk_bench(cas_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_store_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cas_cbor_bench.cpp DEPS velk_cas RocksDB::rocksdb-shared)
