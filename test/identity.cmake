# Peer IDs, DIDs, CIDs and multiaddrs of our identity and multiformats code checked against the
# npm implementations (@libp2p/peer-id, multiformats), run with the Node binary of test/interop.
velk_test(identity_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_interop_test.cpp
  DEPS velk_identity mf nlohmann_json::nlohmann_json velk_testsupport)
