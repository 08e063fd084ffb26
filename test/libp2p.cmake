# Our libp2p host against real js-libp2p nodes and against malformed input over raw sockets.
velk_test(libp2p_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/libp2p_interop_test.cpp
  DEPS p2p nlohmann_json::nlohmann_json PROCESSORS 2 SECONDS "ConnectionStaysUp" 90)
velk_test(libp2p_robustness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/libp2p_robustness_test.cpp
  DEPS p2p)
