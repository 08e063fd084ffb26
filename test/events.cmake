# Events between features inside two daemons of one process, with every feature of the daemon.
# Run inside scripts/netns-run.
if(TARGET velk_daemon AND TARGET velk_features AND VELK_TESTS)
  velk_test(velk_feature_events_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_events_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/daemon_http_client.cpp
    DEPS velk_daemon velk_features velk_tasks velk_messages velk_ans velk_credits velk_store
         velk_identity velk_config velk_base velk_testsupport PROCESSORS 2)
endif()
