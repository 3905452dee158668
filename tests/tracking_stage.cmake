# The tracking stage test also runs brovik itself.
if(TARGET tracking_stage_test AND TARGET brovik)
  add_dependencies(tracking_stage_test brovik)
  target_compile_definitions(tracking_stage_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
endif()
