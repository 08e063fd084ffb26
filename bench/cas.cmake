# Block store put/get against raw RocksDB with the same bytes and options (gets over a working set
# of 1,000,000 blocks and a hot set), and CBOR encode/decode rates.
velk_bench(cas_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_store_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cas_cbor_bench.cpp DEPS velk_cas RocksDB::rocksdb-shared)
# Reed-Solomon 10+4 encode and decode beside ISA-L's own parity rate.
velk_bench(cas_erasure_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_erasure_bench.cpp
  DEPS velk_cas PkgConfig::ISAL)
