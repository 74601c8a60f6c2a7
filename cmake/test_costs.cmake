# Seconds each long test took in a full run on 15 busy cores. ctest starts the costliest
# tests first, so a fresh build tree (no Testing/Temporary/CTestCostData.txt yet, as in CI)
# does not leave a long test to start last and run alone. Once a tree has run its tests,
# ctest orders by its own measured times instead. Only the order depends on these figures;
# a test missing here simply starts after the listed ones.
set(DASHBOARD_TEST_COSTS
    tst_mqtt_client 93
    tst_station 75
    tst_technical_alarms 61
    tst_stored_sign_in 43
    tst_shift_report 42
    tst_rest_faults 40
    tst_update_download 39
    tst_alarm_system 25
    tst_main_window 23
    tst_ward_sync 23
    tst_replaced_database 23
    tst_termination 21
    tst_login_window 20
    tst_shift_report_readings 17
    tst_alarm_flash 17
    tst_simulator 16
    tst_settings_dialog 15
    tst_mqtt_flood 13
    tst_device_card 13
    tst_end_to_end 11
    tst_installed_program 11
    tst_data_manager 11
    tst_shift_report_figures 11
    tst_device_detail 11
    tst_ward_layout 10)

# dashboard_test_cost(<test>): the test's COST from the table above, if it is listed.
function(dashboard_test_cost test)
    list(FIND DASHBOARD_TEST_COSTS ${test} at)
    if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET DASHBOARD_TEST_COSTS ${at} cost)
        set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
endfunction()
