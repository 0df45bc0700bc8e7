# The web view in a real browser: headless Chromium driven through chromedriver by Selenium for
# Python. Every case is a test of its own; each skips (exit 77, with the reason in its output)
# where no browser can run here.

# A Python that has Selenium: the one on PATH, or Debian's, where python3-selenium installs it.
# Looked for at every configure (so that installing Selenium later is noticed), unless given.
set(VOLTMON_BROWSER_PYTHON "" CACHE FILEPATH "Python 3 with Selenium for the browser tests (empty: look)")
set(browser_python ${VOLTMON_BROWSER_PYTHON})
if(NOT browser_python)
  find_program(path_python3 python3)
  foreach(candidate ${path_python3} /usr/bin/python3)
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import selenium" RESULT_VARIABLE no_selenium OUTPUT_QUIET ERROR_QUIET)
      if(no_selenium EQUAL 0)
        set(browser_python ${candidate})
        break()
      endif()
    endif()
  endforeach()
  if(NOT browser_python)
    set(browser_python ${path_python3})  # the tests say what is missing and skip
  endif()
endif()

set(browser_cases
  PanelOnTheCanvas.test_canvas_pixels_equal_the_panels_picture_of_the_same_frame
  SerialAndControls.test_slider_to_1v2_after_a_grounded_start_then_unplugging_stops_the_lines
  SerialAndControls.test_download_holds_the_stream_byte_for_byte
  SerialAndControls.test_power_cycle_brings_a_fresh_calibration_line_and_the_touch_ends_the_run
  Refusals.test_requests_without_the_token_or_from_another_origin_change_nothing
  ControlsFollowTheRun.test_a_field_being_changed_keeps_what_was_typed_while_the_status_streams
  ControlsFollowTheRun.test_the_input_controls_show_the_demo_signal_until_another_input_is_set
  PageAlone.test_a_tab_that_fell_behind_by_any_number_of_lines_says_so_and_shows_no_line_twice
  PageAlone.test_a_burst_longer_than_the_box_keeps_its_newest_lines_in_order
  PageAlone.test_an_empty_or_impossible_value_and_a_refused_control_say_why
  PageAlone.test_the_chinese_labels_fall_back_to_the_fonts_debians_cjk_packages_install
  NothingLeftBehind.test_a_killed_or_interrupted_browser_test_leaves_nothing_running)
# A headless Chromium is a dozen processes and takes a few CPU-seconds to start: a dozen of
# them started at once on a small machine (ctest -j 15 on two cores) take longer to load a page
# than any sensible bound. So at most two browser tests run at a time, each holding one of two
# locks, whatever the -j; the other tests run beside them.
set(browser_lock 0)
foreach(case ${browser_cases})
  add_test(NAME web_browser.${case}
           COMMAND ${browser_python} ${CMAKE_CURRENT_SOURCE_DIR}/browser/web_view_test.py
                   --sim $<TARGET_FILE:voltmon-sim> ${case})
  set_tests_properties(web_browser.${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                       RESOURCE_LOCK headless-browser-${browser_lock})
  math(EXPR browser_lock "(${browser_lock} + 1) % 2")
endforeach()
