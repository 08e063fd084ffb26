# The brain's conclusion fetch between two of our hosts that reach each other only through a
# js-libp2p circuit relay v2 relay.
velk_test(brain_fetch_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_fetch_relay_test.cpp
  DEPS velk_brain velk_brain_feature velk_brain_net velk_daemon velk_store velk_identity p2p
       p2p_relay velk_testsupport nlohmann_json::nlohmann_json PROCESSORS 3)
