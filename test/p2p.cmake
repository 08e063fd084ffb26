# The peer-to-peer node across hosts and processes: our nodes on loopback, a js-libp2p kad-dht
# peer, stand-alone node processes for the watchdog's exit and for LAN discovery between
# network namespaces.
if(TARGET velk_p2p)
  add_executable(p2p_node_tool ${CMAKE_CURRENT_LIST_DIR}/p2p_node_tool.cpp)
  target_link_libraries(p2p_node_tool PRIVATE velk_p2p)
  velk_test(p2p_node_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_node_test.cpp
    DEPS velk_p2p velk_identity velk_testsupport PkgConfig::SODIUM nlohmann_json::nlohmann_json
    COST "JsKad" 2)
endif()
if(TARGET p2p_node_tool AND TARGET velk_testsupport)
  velk_test(p2p_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_process_test.cpp
    DEPS velk_base velk_testsupport PROCESSORS 2)
  if(TARGET p2p_process_test)
    add_dependencies(p2p_process_test p2p_node_tool)
    target_compile_definitions(p2p_process_test PRIVATE
      P2P_NODE_TOOL="$<TARGET_FILE:p2p_node_tool>")
  endif()
endif()
