# The DHT across hosts: our nodes on loopback and js-libp2p kad-dht peers.
if(TARGET p2p_kad)
  velk_test(kad_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kad_net_test.cpp DEPS p2p_kad PROCESSORS 2)
endif()
