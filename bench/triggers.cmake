# Wake-up triggers: events decided per second with 1, 10 and 50 no-op bindings beside the bare
# bus in the same run, and wake-ups per second to a loopback runtime beside plain POSTs of the
# same body; exec wake-ups of `true` beside plain fork and exec of `sh -c true`; OpenAI-compatible
# wake-ups to a loopback mock beside plain POSTs of the same body. Run by hand.
velk_bench(velk_triggers_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggers_bench.cpp
  DEPS velk_triggers velk_store velk_httpclient velk_testhttp Threads::Threads)
