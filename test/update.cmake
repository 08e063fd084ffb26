# Self-update and bootstrap data download: copies of the built velk in scratch folders against a
# fake release server (test/update/release_server.py) on loopback.
velk_test(velk_update_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_process_test.cpp
  DEPS velk_testsupport nlohmann_json::nlohmann_json Threads::Threads util)
add_dependencies(velk_update_process_test velk)
