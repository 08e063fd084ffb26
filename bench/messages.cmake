# Direct messages and the outbox without the network: one delivery pass over a large queue,
# storing incoming messages, decoding the wire form.
velk_bench(velk_messages_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_bench.cpp
  DEPS velk_messages velk_outbox velk_identity velk_store)
