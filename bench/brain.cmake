# The collective brain: one unit post (with its snapshot save) on a board restored with 1,600
# units, and board messages from a peer handled by the replica, beside GET /api/status of the
# same daemon in the same run. Run by hand (inside scripts/netns-run).
velk_bench(velk_brain_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_brain velk_brain_feature velk_identity velk_store velk_daemon velk_features velk_config Threads::Threads)
