# Hole punching against js-libp2p's dcutr.
velk_test(dcutr_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcutr_interop_test.cpp
  DEPS p2p p2p_relay p2p_dcutr nlohmann_json::nlohmann_json PROCESSORS 2)
