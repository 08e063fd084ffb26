# Our Bitswap against js-libp2p nodes running @helia/bitswap.
if(TARGET bitswap)
  velk_test(bitswap_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitswap_interop_test.cpp
    DEPS bitswap p2p p2p_testing mf PkgConfig::SODIUM PROCESSORS 2)
endif()

# Three daemons exchanging, verifying and healing blocks.
if(TARGET velk_daemon AND TARGET velk_cas_exchange)
  velk_test(velk_cas_exchange_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_exchange_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_cas mf nlohmann_json::nlohmann_json
    PROCESSORS 3)
  target_compile_definitions(velk_cas_exchange_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_cas_exchange_test velk_daemon_testmain)
endif()
