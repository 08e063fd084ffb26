velk_bench(velk_ans_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ans_bench.cpp DEPS velk_ans velk_ans_net velk_identity)
