# Credit transfers per second through the store (1 and 8 threads) and through the transfer
# route, beside raw one-row SQLite transactions. Run by hand (inside scripts/netns-run).
velk_bench(credits_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/credits_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_credits velk_store velk_daemon velk_features Threads::Threads)
