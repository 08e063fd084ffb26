# GossipSub and DHT benchmarks: propagation through 20 local nodes, router validation and
# forwarding rate, DHT lookups among 50 local nodes. Run the networked ones inside
# scripts/netns-run.
if(TARGET p2p_pubsub)
  velk_bench(gossip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gossip_router_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gossip_net_bench.cpp DEPS p2p_pubsub)
  velk_use_protobuf(gossip_bench p2p_pubsub_router)
endif()
if(TARGET p2p_kad)
  velk_bench(gossip_kad_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gossip_kad_bench.cpp DEPS p2p_kad)
endif()
