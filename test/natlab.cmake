# Hosts behind a masquerading router with miniupnpd (the NAT lab of test/natlab).
velk_test(natlab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/natlab_test.cpp
  DEPS p2p p2p_nat p2p_autonat p2p_testing velk_testsupport PROCESSORS 2)
if(TARGET velk_daemon_testmain)
  velk_test(natlab_daemon_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/natlab_daemon_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base mf nlohmann_json::nlohmann_json PROCESSORS 3)
  target_compile_definitions(natlab_daemon_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(natlab_daemon_test velk_daemon_testmain)
endif()
