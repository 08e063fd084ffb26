# Requests per second and p99 latency of the local API with 64 concurrent keep-alive
# connections, against an in-process daemon on loopback. Run by hand (inside scripts/netns-run).
if(TARGET velk_daemon)
  velk_bench(velk_daemon_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_http_bench.cpp
    DEPS velk_daemon Threads::Threads)
endif()

# CPU per request of a `velk daemon` process beside a bare Beast server, both under wrk.
if(TARGET velk)
  velk_bench(velk_http_wrk_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_wrk_bench.cpp
    DEPS Boost::headers Threads::Threads)
  if(TARGET velk_http_wrk_bench)
    target_compile_definitions(velk_http_wrk_bench PRIVATE VELK_BIN="$<TARGET_FILE:velk>")
    add_dependencies(velk_http_wrk_bench velk)
  endif()
endif()
