# Agent wire protocols between two local nodes: AITP round trips and datagram throughput.
velk_bench(velk_wire_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_bench.cpp DEPS velk_orp)
