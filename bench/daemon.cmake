# Requests per second and p99 latency of the local API with 64 concurrent keep-alive
# connections, against an in-process daemon on loopback. Run by hand (inside scripts/netns-run).
if(TARGET velk_daemon)
  velk_bench(velk_daemon_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_http_bench.cpp
    DEPS velk_daemon Threads::Threads)
endif()
