velk_bench(velk_ans_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ans_bench.cpp DEPS velk_ans velk_ans_net velk_identity)
# Resolves through a peer beside a ping on the same connection (two in-process nodes).
velk_bench(velk_ans_peer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ans_peer_bench.cpp
  DEPS velk_ans velk_ans_net velk_identity)
