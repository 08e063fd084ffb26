# The DHT across hosts: our nodes on loopback and js-libp2p kad-dht peers. The kad folder joins
# the build in gossip.cmake until lib/libp2p adds it itself.
if(TARGET p2p AND NOT TARGET p2p_kad)
  add_subdirectory(${PROJECT_SOURCE_DIR}/lib/libp2p/kad ${PROJECT_BINARY_DIR}/lib/libp2p/kad)
endif()
if(TARGET p2p_kad)
  velk_test(kad_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kad_net_test.cpp DEPS p2p_kad)
endif()
