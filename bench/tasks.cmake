# Task moves per second through the task store (publish, claim, submit, accept with their
# escrow and events) beside the same writes as bare SQL, the board listing with 100,000 tasks
# stored, and one board sync of 500 tasks beside inserting the same rows bare.
if(TARGET velk_tasks)
  velk_bench(velk_tasks_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_bench.cpp
    DEPS velk_tasks velk_credits velk_store velk_identity)
endif()
