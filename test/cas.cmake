# The content store over the real shared database, and its CIDs against npm multiformats.
velk_test(cas_index_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_index_test.cpp
  DEPS velk_cas velk_store)
velk_test(cas_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_interop_test.cpp
  DEPS velk_cas velk_testsupport)
velk_test(cas_restart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cas_restart_test.cpp
  DEPS velk_cas velk_store)
