# Our circuit relay (service and client) against js-libp2p's circuit-relay-v2.
velk_test(relay_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_interop_test.cpp
  DEPS p2p p2p_relay nlohmann_json::nlohmann_json PROCESSORS 3)
