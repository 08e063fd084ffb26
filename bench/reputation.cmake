velk_bench(velk_reputation_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reputation_bench.cpp
  DEPS velk_reputation velk_identity velk_jws)
