# The training and measuring programs' exit codes on wrong arguments and
# inputs (tests/programs/exit_codes_test.sh), each program as NAME=PATH.
set(LQ_PROGRAM_PATHS "")
foreach(program lindquaver-train lindquaver-evaluate lindquaver-evaldata lindquaver-dlibtrain
                lindquaver-facegate lindquaver-refinebench lindquaver-patchbench lindquaver-posefigure)
  if(TARGET ${program})
    list(APPEND LQ_PROGRAM_PATHS ${program}=$<TARGET_FILE:${program}>)
  endif()
endforeach()
add_test(NAME programs.exit-codes WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/programs/exit_codes_test.sh ${LQ_DATA_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/programs-work ${LQ_PROGRAM_PATHS})
set_tests_properties(programs.exit-codes PROPERTIES TIMEOUT 120)
