# Host-boundary tests: real brovik processes and a real JVM on damaged files.
if(TARGET malformed_runs_test AND TARGET brovik)
  target_compile_definitions(malformed_runs_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
  add_dependencies(malformed_runs_test brovik)
endif()
