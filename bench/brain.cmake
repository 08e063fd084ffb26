# The collective brain: one unit post (with its snapshot save) on a board restored with 1,600
# units, and board messages from a peer handled by the replica, beside GET /api/status of the
# same daemon in the same run. Run by hand (inside scripts/netns-run).
velk_bench(velk_brain_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
  DEPS velk_brain velk_brain_feature velk_identity velk_store velk_daemon velk_features velk_config Threads::Threads)
# A unit's way from one node to four others' replicas (p50, p99) over real daemons on loopback,
# beside GET /api/status of the first. Run by hand (inside scripts/netns-run).
if(TARGET velk)
  velk_bench(velk_brain_net_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_net_bench.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
    DEPS nlohmann_json::nlohmann_json Threads::Threads)
  if(TARGET velk_brain_net_bench)
    target_compile_definitions(velk_brain_net_bench PRIVATE VELK_BIN="$<TARGET_FILE:velk>")
    add_dependencies(velk_brain_net_bench velk)
  endif()
endif()
# Knowledge conclusions: full-text search over 100,000 beside PlasmaRecent, and one deliberation
# of a 1,600-unit board beside its full snapshot.
velk_bench(velk_brain_plasma_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brain_plasma_bench.cpp
  DEPS velk_brain velk_brain_feature velk_identity velk_store velk_bundle)
