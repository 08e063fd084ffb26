# Throughput through our circuit relay beside the direct connection between the same hosts.
velk_bench(relay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp DEPS p2p p2p_relay)
