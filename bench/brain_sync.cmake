# A 64-conclusion fetch over the stream "/velk/plasma-fetch/1.0.0" between two libp2p hosts on
# loopback (request, serve from the store, answer, decode and verify every record), beside
# reading the same 64 rows from the local store in the same run.
velk_bench(velk_brain_fetch_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_fetch_bench.cpp
  DEPS velk_brain velk_brain_feature velk_brain_net velk_store velk_identity velk_daemon velk_base
       p2p_host p2p_testing velk_testsupport Threads::Threads)
