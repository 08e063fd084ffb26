# Our Bitswap against js-libp2p nodes running @helia/bitswap.
if(TARGET bitswap)
  velk_test(bitswap_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitswap_interop_test.cpp
    DEPS bitswap p2p p2p_testing mf PkgConfig::SODIUM)
endif()
