# Hosts behind a masquerading router with miniupnpd (the NAT lab of test/natlab).
velk_test(natlab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/natlab_test.cpp
  DEPS p2p p2p_nat p2p_autonat p2p_testing velk_testsupport)
