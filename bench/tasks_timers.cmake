# One pass of the task time-out enforcement and one lease sweep over 100,000 stored tasks, each
# beside bare SQL reads of the same rows measured in the same run.
if(TARGET velk_tasks)
  velk_bench(velk_tasks_timers_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasks_timers_bench.cpp
    DEPS velk_tasks velk_credits velk_store)
endif()
