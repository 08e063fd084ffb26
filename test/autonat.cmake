# Reachability checks against js-libp2p's autonat-v2.
velk_test(autonat_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/autonat_interop_test.cpp
  DEPS p2p p2p_autonat nlohmann_json::nlohmann_json PROCESSORS 2)
