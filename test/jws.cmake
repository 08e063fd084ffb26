# JWS tokens of the node checked by an independent implementation (npm jose).
velk_test(velk_jws_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jws_interop_test.cpp
  DEPS velk_jws mf PkgConfig::SODIUM nlohmann_json::nlohmann_json velk_testsupport)
