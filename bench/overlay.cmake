# Overlay packet throughput and round trips over 1 and 4 hops, beside a direct libp2p stream.
velk_bench(overlay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp
  DEPS velk_overlay p2p)
# One libp2p stream over the overlay transport beside one over direct TCP.
velk_bench(overlay_iw_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_iw_bench.cpp
  DEPS velk_iwtransport velk_overlay p2p)
# ping -6 round trips through two nodes' TUN devices beside plain ping over veth and loopback.
velk_bench(overlay_tun_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_tun_bench.cpp
  DEPS velk_overlay)
