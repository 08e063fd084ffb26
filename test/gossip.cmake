# GossipSub across hosts: our nodes on loopback, hostile raw peers, and js-libp2p peers.
# The pubsub and kad folders join the build here until lib/libp2p adds them itself.
if(TARGET p2p AND NOT TARGET p2p_pubsub)
  add_subdirectory(${PROJECT_SOURCE_DIR}/lib/libp2p/pubsub ${PROJECT_BINARY_DIR}/lib/libp2p/pubsub)
endif()
if(TARGET p2p AND NOT TARGET p2p_kad)
  add_subdirectory(${PROJECT_SOURCE_DIR}/lib/libp2p/kad ${PROJECT_BINARY_DIR}/lib/libp2p/kad)
endif()
if(TARGET p2p_pubsub)
  velk_test(gossip_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gossip_net_test.cpp
    DEPS p2p_pubsub)
endif()
