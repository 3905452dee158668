# Tests with the preview window, each under an Xvfb server of its own.
find_program(LQ_XVFB Xvfb)
find_program(LQ_XDOTOOL xdotool)
find_program(LQ_IMPORT import)
if(LQ_XVFB AND LQ_XDOTOOL AND LQ_IMPORT)
  set(LQ_WITH_XVFB bash ${CMAKE_CURRENT_SOURCE_DIR}/window/with_xvfb.sh)
  add_test(NAME window.brovik
    COMMAND ${LQ_WITH_XVFB} ${CMAKE_CURRENT_BINARY_DIR}/window-work
            bash ${CMAKE_CURRENT_SOURCE_DIR}/window/window_test.sh $<TARGET_FILE:brovik>
            ${LQ_CLIP_DIR}/window.avi ${CMAKE_CURRENT_BINARY_DIR}/window-work
            -m ${LQ_MODEL_DIR}/blind/face2.tracker.data -c ${LQ_MODEL_DIR}/blind/face.con.data
            -t ${LQ_MODEL_DIR}/blind/face.tri.data)
  set_tests_properties(window.brovik PROPERTIES FIXTURES_REQUIRED lq_clips LABELS window TIMEOUT 120)
  find_package(X11)
  if(X11_FOUND)
    # Sends a window the close message of a window manager's close button.
    add_executable(lq_close_window ${CMAKE_CURRENT_SOURCE_DIR}/window/close_window.cpp)
    target_include_directories(lq_close_window PRIVATE ${X11_INCLUDE_DIR})
    target_link_libraries(lq_close_window PRIVATE ${X11_LIBRARIES})
    add_test(NAME window.close-rate-fit
      COMMAND ${LQ_WITH_XVFB} ${CMAKE_CURRENT_BINARY_DIR}/window-close-work
              bash ${CMAKE_CURRENT_SOURCE_DIR}/window/window_close_test.sh $<TARGET_FILE:brovik>
              $<TARGET_FILE:lq_close_window> ${LQ_CLIP_DIR}/window.avi ${LQ_CLIP_DIR}/big.avi
              ${CMAKE_CURRENT_BINARY_DIR}/window-close-work
              -m ${LQ_MODEL_DIR}/synthetic/face2.tracker.data -c ${LQ_MODEL_DIR}/synthetic/face.con.data
              -t ${LQ_MODEL_DIR}/synthetic/face.tri.data)
    set_tests_properties(window.close-rate-fit PROPERTIES FIXTURES_REQUIRED lq_clips LABELS window TIMEOUT 120)
  else()
    message(WARNING "libX11's headers missing: the window close test is not run")
  endif()
  if(DEFINED LQ_JNI_CASE_COMMAND)
    # Two display runs from two host threads of one JVM.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/jni-work/two-display-runs)
    add_test(NAME window.jni-two-display-runs
      COMMAND ${LQ_WITH_XVFB} ${work} ${LQ_JNI_CASE_COMMAND} -DCASE=two-display-runs -DWORK=${work}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/jni/run_case.cmake)
    set_tests_properties(window.jni-two-display-runs PROPERTIES FIXTURES_REQUIRED lq_clips LABELS "window;jni"
      TIMEOUT 120)
  endif()
  if(TARGET jvm_exit_test)
    # The JVM exits (System.exit, Ctrl-C on the demo) during window runs.
    add_test(NAME window.jvm-exit
      COMMAND ${LQ_WITH_XVFB} ${CMAKE_CURRENT_BINARY_DIR}/jvm-exit-work $<TARGET_FILE:jvm_exit_test>
              --gtest_filter=JvmHost.ExitAndCtrlCDuringAWindowRun)
    set_tests_properties(window.jvm-exit PROPERTIES LABELS "window;jni" ENVIRONMENT "LQ_WINDOW_TESTS=1"
      TIMEOUT 180)
    # Thirty windowed exits, each with the threads alive at exit() listed.
    add_test(NAME window.jvm-exit-repeated
      COMMAND ${LQ_WITH_XVFB} ${CMAKE_CURRENT_BINARY_DIR}/jvm-exit-repeated-work $<TARGET_FILE:jvm_exit_test>
              --gtest_filter=JvmHost.RepeatedExitsDuringWindowRunsLeaveNoToolkitThread)
    set_tests_properties(window.jvm-exit-repeated PROPERTIES LABELS "window;jni" ENVIRONMENT "LQ_WINDOW_TESTS=1"
      TIMEOUT 300)
  endif()
else()
  message(WARNING "Xvfb, xdotool or ImageMagick's import missing: the window tests are not run")
endif()
