# NaCl boxes of the node checked by an independent implementation (npm tweetnacl).
velk_test(velk_crypto_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_box_interop_test.cpp
  DEPS velk_crypto mf PkgConfig::SODIUM nlohmann_json::nlohmann_json velk_testsupport)
