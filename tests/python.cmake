# Python: the multi-face clip maker of the measurement data, run with
# Debian's Python (its OpenCV and NumPy packages).
set(LQ_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, for the tools and the module's tests")
if(EXISTS ${LQ_SYSTEM_PYTHON})
  add_test(NAME python.multiface-clips
    COMMAND ${LQ_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/python/multiface_clips_test.py
            ${CMAKE_SOURCE_DIR}/tools/clips/make_multiface_clips.py ${LQ_DATA_DIR}/faces/afw)
  set_tests_properties(python.multiface-clips PROPERTIES LABELS "python" SKIP_RETURN_CODE 77 TIMEOUT 120)
else()
  message(STATUS "No ${LQ_SYSTEM_PYTHON}: the Python tests are not run")
endif()
