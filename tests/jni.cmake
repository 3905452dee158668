# The JNI tests: the library driven from a real JVM (clips from clips.cmake).
if(TARGET lindquaver AND TARGET lindquaver_jar)
  add_jar(lindquaver_jni_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jni/JniTest.java INCLUDE_JARS lindquaver_jar)
  get_target_property(LQ_JAR lindquaver_jar JAR_FILE)
  get_target_property(LQ_JNI_TEST_JAR lindquaver_jni_test JAR_FILE)
  # cmake -P command of one case, completed with -DCASE, -DWORK and the script.
  set(LQ_JNI_CASE_COMMAND ${CMAKE_COMMAND}
    -DJAVA=${Java_JAVA_EXECUTABLE}
    -DLIBRARY=$<TARGET_FILE:lindquaver>
    -DCLASSPATH=${LQ_JAR}:${LQ_JNI_TEST_JAR}
    -DBROVIK=$<TARGET_FILE:brovik>
    -DCLIPS=${LQ_CLIP_DIR}
    -DMODELS=${LQ_MODEL_DIR}/blind)
  foreach(case before-init help no-camera video second-run)
    add_test(NAME jni.${case}
      COMMAND ${LQ_JNI_CASE_COMMAND} -DCASE=${case} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/jni-work/${case}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/jni/run_case.cmake)
    # No window in these runs: the JVM must not find a display either way.
    set_tests_properties(jni.${case} PROPERTIES FIXTURES_REQUIRED lq_clips LABELS jni ENVIRONMENT "DISPLAY=")
  endforeach()
endif()
