# The metrics export read back by an independent Prometheus text parser (npm), hostile label
# values included, run with the Node binary of test/interop.
velk_test(velk_observability_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/observability_prom_test.cpp
  DEPS velk_observability nlohmann_json::nlohmann_json velk_testsupport)
