# dlib's frontal face detector in dlib's plain serialised form, written at
# build time by our own tool (tools/hogdetector) from dlib's shipped
# detector; see src/lib/detect/FrontalFaceDetectorData.h. HogFaceDetector reads it
# in about 2 ms, where dlib's compressed copy takes about 180 ms to decode.
# Sets LQ_HOG_DETECTOR_SOURCE, the generated file that goes into the core.
#   include(cmake/FrontalFaceDetectorData.cmake) with LQ_ROOT set to the repository
add_executable(lindquaver-hogdetector ${LQ_ROOT}/tools/hogdetector/main.cpp)
target_link_libraries(lindquaver-hogdetector PRIVATE dlib::dlib)
set(LQ_HOG_DETECTOR_SOURCE ${CMAKE_BINARY_DIR}/generated/FrontalFaceDetectorData.cpp)
add_custom_command(OUTPUT ${LQ_HOG_DETECTOR_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND lindquaver-hogdetector ${LQ_HOG_DETECTOR_SOURCE}
  DEPENDS lindquaver-hogdetector
  COMMENT "Writing dlib's frontal face detector in its plain serialised form")
