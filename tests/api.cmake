# A JVM host of our own on lindquaver.jar alone (no library path, no model
# paths): stop, status, head pose and the host's own frames.
if(TARGET jvm_api_test AND TARGET lindquaver_jar)
  add_jar(lindquaver_api_host SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jni/ApiHost.java INCLUDE_JARS lindquaver_jar)
  get_target_property(LQ_JAR lindquaver_jar JAR_FILE)
  get_target_property(LQ_API_HOST_JAR lindquaver_api_host JAR_FILE)
  target_compile_definitions(jvm_api_test PRIVATE
    LQ_JAVA="${Java_JAVA_EXECUTABLE}"
    LQ_JAR="${LQ_JAR}"
    LQ_API_HOST_JAR="${LQ_API_HOST_JAR}")
  add_dependencies(jvm_api_test lindquaver_jar lindquaver_api_host)
  find_program(LQ_XVFB Xvfb)
  if(LQ_XVFB)
    # The stop of a run with the preview window.
    add_test(NAME window.jar-host-stop
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/window/with_xvfb.sh ${CMAKE_CURRENT_BINARY_DIR}/jar-host-work
              $<TARGET_FILE:jvm_api_test> --gtest_filter=JarHost.StopEndsAWindowRunWithin200Milliseconds)
    set_tests_properties(window.jar-host-stop PROPERTIES LABELS "window;jni" ENVIRONMENT "LQ_WINDOW_TESTS=1"
      TIMEOUT 180)
  endif()
endif()
