# Wall time of one whole `velk status` process (start, port check, token, request, rendering,
# exit) against a running background daemon. Run by hand inside scripts/netns-run.
if(TARGET velk)
  velk_bench(velk_cli_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_status_bench.cpp
    DEPS Threads::Threads)
  if(TARGET velk_cli_bench)
    target_compile_definitions(velk_cli_bench PRIVATE VELK_BIN="$<TARGET_FILE:velk>")
    add_dependencies(velk_cli_bench velk)
  endif()
endif()
