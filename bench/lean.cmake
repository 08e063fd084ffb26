# The lean engine's throughput over a synthetic 100 MB build log (balanced and aggressive, with
# `grep -v` over the same file in the same run), and MCP tools/call round trips through a pipe.
velk_bench(velk_lean_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lean_bench.cpp
  DEPS velk_lean velk_mcp Threads::Threads)
