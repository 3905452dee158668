# Python, with Debian's Python (LQ_SYSTEM_PYTHON, python/CMakeLists.txt):
# the multi-face clip maker of the measurement data, and the module
# lindquaver where the build has it.
if(EXISTS ${LQ_SYSTEM_PYTHON})
  add_test(NAME python.multiface-clips
    COMMAND ${LQ_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/multiface_clips_test.py
            ${CMAKE_SOURCE_DIR}/tools/clips/make_multiface_clips.py ${LQ_DATA_DIR}/faces/afw)
  set_tests_properties(python.multiface-clips PROPERTIES LABELS "python" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
if(TARGET lindquaver_python)
  add_test(NAME python.module
    COMMAND ${LQ_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/module_test.py
            ${CMAKE_BINARY_DIR}/python $<TARGET_FILE:brovik> ${LQ_DATA_DIR} ${CMAKE_CURRENT_BINARY_DIR}/python-work)
  set_tests_properties(python.module PROPERTIES LABELS "python" SKIP_RETURN_CODE 77 TIMEOUT 300)
elseif(NOT LQ_SANITIZE)
  # Without pybind11 or Python's headers the module is not built: say so in
  # the test results instead of leaving the tests out silently.
  add_test(NAME python.module COMMAND ${CMAKE_COMMAND} -E echo
    "SKIPPED: the Python module is not built (needs python3-pybind11 and python3-dev; bash scripts/install-deps.sh)")
  set_tests_properties(python.module PROPERTIES LABELS "python" SKIP_REGULAR_EXPRESSION "SKIPPED")
endif()
