# The evaluator's video mode, built from its source (the evaluator is a
# program, not a library) against the offline library.
add_executable(video_evaluation_test
  ${CMAKE_CURRENT_SOURCE_DIR}/evaluate/video_evaluation_test.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/VideoEvaluation.cpp
  ${CMAKE_SOURCE_DIR}/tools/evaluate/ModeSupport.cpp
)
target_include_directories(video_evaluation_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/evaluate)
target_link_libraries(video_evaluation_test PRIVATE lq_test_support GTest::gtest_main)
gtest_discover_tests(video_evaluation_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60)
