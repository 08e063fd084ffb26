# The marketplace across real daemon processes on loopback: publish → claim → submit → accept
# cycles between two daemons, gossip-to-visible latency across 10 daemons (p50/p99) and one
# board sync of 500 tasks and the board page over 100,000 tasks, each beside a same-run
# reference. Run by hand inside scripts/netns-run.
velk_bench(velk_tasks_net_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_net_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS nlohmann_json::nlohmann_json Threads::Threads SQLite::SQLite3 fmt::fmt)
if(TARGET velk_tasks_net_bench)
  target_compile_definitions(velk_tasks_net_bench PRIVATE VELK_BIN="$<TARGET_FILE:velk>")
  add_dependencies(velk_tasks_net_bench velk)
endif()
