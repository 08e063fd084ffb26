# Throughput, connection set-up time and idle-connection memory of our libp2p host, with the
# same measurements between two js-libp2p nodes for comparison (test/interop/libp2p_bench.mjs).
velk_bench(libp2p_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/libp2p_bench.cpp DEPS p2p)
target_compile_definitions(libp2p_bench PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
