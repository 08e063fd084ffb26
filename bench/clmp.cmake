# Claims per second through the local API: signed claim envelopes of an agent beside the node's
# own claims on the same kind of task, one daemon of this process on loopback. Run by hand
# (inside scripts/netns-run).
velk_bench(velk_clmp_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clmp_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_clmp velk_tasks velk_credits velk_identity velk_store velk_daemon velk_features
       Threads::Threads)
