# The peer-to-peer node across hosts and processes: our nodes on loopback, a js-libp2p kad-dht
# peer, stand-alone node processes for the watchdog's exit and for LAN discovery between
# network namespaces.
if(TARGET velk_p2p)
  add_executable(p2p_node_tool ${CMAKE_CURRENT_LIST_DIR}/p2p_node_tool.cpp)
  target_link_libraries(p2p_node_tool PRIVATE velk_p2p)
  velk_test(p2p_node_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_node_test.cpp
    DEPS velk_p2p velk_identity velk_testsupport PkgConfig::SODIUM nlohmann_json::nlohmann_json)
endif()
