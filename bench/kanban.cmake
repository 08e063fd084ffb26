# Card creations per second through the kanban Manager beside a bare one-row insert on the same
# store, and the listing of a board holding 10,000 cards.
if(TARGET velk_kanban)
  velk_bench(velk_kanban_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kanban_bench.cpp
    DEPS velk_kanban velk_store velk_base)
endif()
