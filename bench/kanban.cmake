# Card creations per second through the kanban Manager beside a bare one-row insert on the same
# store, and the listing of a board holding 10,000 cards.
if(TARGET velk_kanban)
  velk_bench(velk_kanban_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_bench.cpp
    DEPS velk_kanban velk_store velk_base)
endif()

# Moves per second through MoveColumn from 1 and 8 threads beside a bare one-row transaction.
if(TARGET velk_kanban)
  velk_bench(velk_kanban_moves_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_moves_bench.cpp
    DEPS velk_kanban velk_store velk_base)
endif()

# GET /api/board/{id}/cards over 10,000 cards beside GET /api/status of the same daemon. Run by
# hand.
if(TARGET velk_kanban_feature)
  velk_bench(velk_kanban_api_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_api_bench.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../test/daemon_http_client.cpp
    DEPS velk_identity velk_store velk_daemon velk_features velk_p2p velk_base
         SQLite::SQLite3 nlohmann_json::nlohmann_json Threads::Threads)
endif()

# Card messages decoded, verified and applied per second beside bare Ed25519 verifications, and
# one watchdog lease pass over 100,000 running runs beside a plain count of them.
if(TARGET velk_kanban)
  velk_bench(velk_kanban_sync_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_sync_bench.cpp
    DEPS velk_kanban velk_store velk_base velk_identity velk_crypto velk_jws fmt::fmt
         benchmark::benchmark_main)
endif()
