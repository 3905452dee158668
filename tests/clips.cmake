# Clips that the JNI and window tests play, written by the tests themselves.
add_executable(lq_make_clip ${CMAKE_CURRENT_SOURCE_DIR}/clip/make_clip.cpp)
target_link_libraries(lq_make_clip PRIVATE lq_test_support)
set(LQ_CLIP_DIR ${CMAKE_CURRENT_BINARY_DIR}/clips)
# window.avi: 1000 frames at 25 a second, which the preview plays at that
# rate, so the window tests have 40 s before the clip ends by itself; big.avi
# is larger than the virtual screen.
add_test(NAME clips.make
  COMMAND lq_make_clip ${LQ_CLIP_DIR}/short.avi 40 320 240
                       ${LQ_CLIP_DIR}/long.avi 400 320 240
                       ${LQ_CLIP_DIR}/window.avi 1000 640 480
                       ${LQ_CLIP_DIR}/big.avi 100 1600 1200)
set_tests_properties(clips.make PROPERTIES FIXTURES_SETUP lq_clips)

# Model files for those runs: "blind" finds no face (every frame is lost).
add_executable(lq_make_models ${CMAKE_CURRENT_SOURCE_DIR}/clip/make_models.cpp)
target_link_libraries(lq_make_models PRIVATE lq_test_support)
set(LQ_MODEL_DIR ${LQ_CLIP_DIR}/models)
add_test(NAME clips.models COMMAND lq_make_models blind ${LQ_MODEL_DIR}/blind synthetic ${LQ_MODEL_DIR}/synthetic)
set_tests_properties(clips.models PROPERTIES FIXTURES_SETUP lq_clips)
