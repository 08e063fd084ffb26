# Overlay packet throughput and round trips over 1 and 4 hops, beside a direct libp2p stream.
velk_bench(overlay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bench.cpp
  DEPS velk_overlay p2p)
# One libp2p stream over the overlay transport beside one over direct TCP.
velk_bench(overlay_iw_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_iw_bench.cpp
  DEPS velk_iwtransport velk_overlay p2p)
