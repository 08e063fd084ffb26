# Cross-process tests of the daemon: a small entry of our own (the command `daemon` without the
# rest of the command line) started with a temporary data folder and a free api_port, spoken to
# over real HTTP on loopback. Run them inside scripts/netns-run.
if(TARGET velk_daemon AND VELK_TESTS)
  add_executable(velk_daemon_testmain ${CMAKE_CURRENT_LIST_DIR}/daemon_testmain.cpp)
  target_link_libraries(velk_daemon_testmain PRIVATE velk_daemon velk_features)
  # A test program: like the tests it sees the whole repository.
  target_include_directories(velk_daemon_testmain PRIVATE ${PROJECT_SOURCE_DIR})
  velk_test(velk_daemon_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_cas_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_net_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_front_door_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_hardening_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_testsupport velk_base velk_bundle velk_tasks velk_identity mf nlohmann_json::nlohmann_json
         fmt::fmt
    # The front door's load tests keep cores busy with their own clients, so they run apart.
    COST "DaemonNet\\.BootstrapAndConnect" 3 "DaemonNet\\.|UploadQuota" 2
         "DaemonFrontDoor\\.(DialsInFlight|BodiesWithoutAToken)" 3
    LOCK "DaemonFrontDoor\\.(DialsInFlight|BodiesWithoutAToken)" velk_front_door_load
    SECONDS "LargeJSONBundle" 75 "DirectMessagesFromTheAPI" 55)
  target_compile_definitions(velk_daemon_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(velk_daemon_process_test velk_daemon_testmain)
  velk_test(velk_daemon_wire_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_wire_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_daemon velk_testsupport PROCESSORS 2)
endif()
