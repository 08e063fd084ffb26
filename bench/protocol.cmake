# Task documents: validate + CID of a 200-task specification; registry put and get rates.
velk_bench(protocol_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp
  DEPS velk_protocol velk_store)
