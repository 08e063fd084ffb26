# Direct messages and the outbox: one delivery pass over a large queue, storing incoming
# messages, decoding the wire form, and DMs per second between two daemons of one process on
# loopback beside a bare HPKE seal and a raw SQLite insert. Run by hand (inside
# scripts/netns-run).
velk_bench(velk_messages_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_messages velk_outbox velk_identity velk_store velk_crypto velk_daemon velk_features
       velk_p2p Threads::Threads)
