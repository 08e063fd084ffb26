# Events per second through the runner's event reader (each a checkpoint that passes the
# intervention loop) with the four built-in plugins registered and with none, in the same run.
if(TARGET velk_orchestrator)
  velk_bench(velk_orchestrator_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/orchestrator_bench.cpp
    DEPS velk_orchestrator velk_kanban velk_store velk_base)
endif()
