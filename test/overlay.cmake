# Cross-process tests of the mesh overlay: daemons linked over loopback by their settings.
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_overlay_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_overlay velk_store mf nlohmann_json::nlohmann_json
    PROCESSORS 2 COST "PeerRecordsOutlive" 3 "OffUnless" 1 "FloodFromFreshKeys" 3
    SECONDS "PeerRecordsOutlive" 70)
  target_compile_definitions(velk_overlay_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_overlay_process_test velk_daemon_testmain)
endif()

if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_overlay_bridge_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bridge_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_overlay_feature velk_identity mf
         nlohmann_json::nlohmann_json PROCESSORS 2)
  target_compile_definitions(velk_overlay_bridge_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_overlay_bridge_process_test velk_daemon_testmain)
endif()

if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(velk_overlay_line_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_line_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_overlay_feature velk_identity mf
         nlohmann_json::nlohmann_json PROCESSORS 6)
  target_compile_definitions(velk_overlay_line_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_overlay_line_process_test velk_daemon_testmain)
endif()
