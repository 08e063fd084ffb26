# CPU per request, rate and p99 latency of a `velk daemon` process (/api/status, and /api/peers
# with the token) beside a bare Beast server, both under wrk.
if(TARGET velk)
  velk_bench(velk_http_wrk_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_wrk_bench.cpp
    DEPS Boost::headers Threads::Threads)
  if(TARGET velk_http_wrk_bench)
    target_compile_definitions(velk_http_wrk_bench PRIVATE VELK_BIN="$<TARGET_FILE:velk>")
    add_dependencies(velk_http_wrk_bench velk)
  endif()
endif()
