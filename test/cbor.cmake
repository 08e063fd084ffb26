# Our CBOR encoder and decoder against cborg (npm), run with the Node binary of test/interop.
velk_test(cbor_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cbor_interop_test.cpp DEPS cbor mf velk_testsupport)
