# Host-boundary tests: real brovik processes and a real JVM on damaged files.
if(TARGET malformed_runs_test AND TARGET brovik)
  target_compile_definitions(malformed_runs_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
  add_dependencies(malformed_runs_test brovik)
endif()

# The same cases through init in one real JVM.
if(TARGET jvm_boundary_test AND TARGET lindquaver AND TARGET lindquaver_jar)
  add_jar(lindquaver_boundary_cases SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jni/BoundaryCases.java
          INCLUDE_JARS lindquaver_jar)
  get_target_property(LQ_JAR lindquaver_jar JAR_FILE)
  get_target_property(LQ_BOUNDARY_JAR lindquaver_boundary_cases JAR_FILE)
  target_compile_definitions(jvm_boundary_test PRIVATE
    LQ_JAVA="${Java_JAVA_EXECUTABLE}"
    LQ_JNI_LIBRARY="$<TARGET_FILE:lindquaver>"
    LQ_BOUNDARY_CLASSPATH="${LQ_JAR}:${LQ_BOUNDARY_JAR}")
  add_dependencies(jvm_boundary_test lindquaver lindquaver_boundary_cases)
endif()

# How real brovik runs end: signals, failed writes, refused landmarks paths.
if(TARGET brovik_run_end_test AND TARGET brovik)
  target_compile_definitions(brovik_run_end_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
  add_dependencies(brovik_run_end_test brovik)
endif()

# A JVM host that exits during a run, and Java strings and locales; the
# probe lists the threads alive when the virtual machine calls exit().
if(TARGET jvm_exit_test AND TARGET lindquaver AND TARGET lindquaver_jar)
  add_library(lq_exit_probe SHARED ${CMAKE_CURRENT_SOURCE_DIR}/window/exit_probe.cpp)
  target_link_libraries(lq_exit_probe PRIVATE ${CMAKE_DL_LIBS})
  add_jar(lindquaver_host_cases SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jni/HostCases.java INCLUDE_JARS lindquaver_jar)
  get_target_property(LQ_JAR lindquaver_jar JAR_FILE)
  get_target_property(LQ_HOST_CASES_JAR lindquaver_host_cases JAR_FILE)
  target_compile_definitions(jvm_exit_test PRIVATE
    LQ_JAVA="${Java_JAVA_EXECUTABLE}"
    LQ_JNI_LIBRARY="$<TARGET_FILE:lindquaver>"
    LQ_JAR="${LQ_JAR}"
    LQ_HOST_CLASSPATH="${LQ_JAR}:${LQ_HOST_CASES_JAR}"
    LQ_EXIT_PROBE="$<TARGET_FILE:lq_exit_probe>")
  add_dependencies(jvm_exit_test lindquaver lindquaver_host_cases lq_exit_probe)
endif()

# A hard cut to a picture without a face, in a real brovik run too.
if(TARGET hard_cut_test AND TARGET brovik)
  target_compile_definitions(hard_cut_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
  add_dependencies(hard_cut_test brovik)
endif()
