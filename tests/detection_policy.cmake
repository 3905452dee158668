# The detection policy test also runs brovik itself.
if(TARGET detection_policy_test AND TARGET brovik)
  target_compile_definitions(detection_policy_test PRIVATE LQ_BROVIK="$<TARGET_FILE:brovik>")
  add_dependencies(detection_policy_test brovik)
endif()

# The detector-form test reads dlib's own detector beside the library's.
if(TARGET hog_detector_form_test)
  target_link_libraries(hog_detector_form_test PRIVATE dlib::dlib)
endif()
