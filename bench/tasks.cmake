# Task moves per second through the task store (publish, claim, submit, accept with their
# escrow and events), and the board listing with 100,000 tasks stored.
if(TARGET velk_tasks)
  velk_bench(velk_tasks_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_bench.cpp
    DEPS velk_tasks velk_credits velk_store)
endif()
