# GossipSub across hosts: our nodes on loopback, hostile raw peers, and js-libp2p peers.
if(TARGET p2p_pubsub)
  velk_test(gossip_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gossip_net_test.cpp
    DEPS p2p_pubsub PROCESSORS 2 COST "MixedMesh" 4)
  velk_use_protobuf(gossip_net_test p2p_pubsub_router)
endif()
