# Agent wire protocols between real libp2p hosts on loopback (run inside scripts/netns-run).
velk_test(wire_hosts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_hosts_test.cpp DEPS velk_orp)
