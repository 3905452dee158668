# The core's include graph points down its layers (scripts/check-layers.sh),
# and the check itself reports what it should on a made-up tree.
add_test(NAME layers.core COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh ${CMAKE_SOURCE_DIR})
add_test(NAME layers.checker
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/layers/check_layers_test.sh ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh
          ${CMAKE_CURRENT_BINARY_DIR}/layers-work)
