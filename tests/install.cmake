# The installed package: cmake --install into a temporary prefix and an
# application outside the tree built against it (find_package, pkg-config).
# Not in sanitizer builds: an application without the sanitizer runtime
# cannot load an instrumented library.
if(TARGET lindquaver AND NOT LQ_SANITIZE)
  add_test(NAME install.consumer
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/install-work ${LQ_DATA_DIR}/video/face-d0.mp4)
  set_tests_properties(install.consumer PROPERTIES LABELS install SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
