# The evaluator's clip and face-free modes and the face-free regions of the
# data generator, built from their sources (both are programs, not libraries).
add_executable(measurement_modes_test
  ${CMAKE_CURRENT_SOURCE_DIR}/evaluate/clip_evaluation_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/evaluate/face_free_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/evaluate/multi_face_test.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/ClipEvaluation.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/FaceFreeEvaluation.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/MultiFaceEvaluation.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/SequenceTracking.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/ModeSupport.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaldata/FaceFreeRegions.cpp
)
target_include_directories(measurement_modes_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/evaluate
  ${CMAKE_SOURCE_DIR}/tools/evaldata)
target_link_libraries(measurement_modes_test PRIVATE lq_test_support GTest::gtest_main)
gtest_discover_tests(measurement_modes_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60)
