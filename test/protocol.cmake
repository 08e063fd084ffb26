# The task-document and evidence routes of a running daemon over real HTTP, its registry across a
# restart, and the documents' CBOR forms read back by cborg (npm).
if(TARGET velk_daemon_testmain AND VELK_TESTS)
  velk_test(protocol_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_process_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_proc.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_protocol velk_identity velk_store velk_testsupport velk_base mf
         nlohmann_json::nlohmann_json)
  target_compile_definitions(protocol_process_test PRIVATE
    VELK_DAEMON_TESTMAIN="$<TARGET_FILE:velk_daemon_testmain>")
  add_dependencies(protocol_process_test velk_daemon_testmain)
endif()
velk_test(protocol_cborg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_cborg_test.cpp
  DEPS velk_protocol velk_testsupport mf)
