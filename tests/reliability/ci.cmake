# Heavy suites of the test command, registered in the ci configure only:
# the whole suite under the sanitizers (its own build), under valgrind, the
# thread stress under ThreadSanitizer and a bounded fuzzing run (their own
# clang builds).
set(ABM_RELIABILITY_DIR ${PROJECT_SOURCE_DIR}/tests/reliability)

add_test(NAME SanitizersFindNothingInTheWholeSuite COMMAND bash ${ABM_RELIABILITY_DIR}/run-asan.sh)
set_tests_properties(SanitizersFindNothingInTheWholeSuite PROPERTIES LABELS asan TIMEOUT 900 COST 1000)

add_test(NAME FuzzingTheBookFileFindsNothing
         COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz.sh 60 ${CMAKE_BINARY_DIR}/fuzz-build)
set_tests_properties(FuzzingTheBookFileFindsNothing PROPERTIES LABELS fuzz TIMEOUT 900 COST 900
                     RESOURCE_LOCK fuzz-build)

# Sequences of the eleven calls, the tests' agreement check after each; in
# the same clang build, one after the other.
add_test(NAME FuzzingSequencesOfCallsFindsNothing
         COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz.sh 60 ${CMAKE_BINARY_DIR}/fuzz-build
                 abm_sequence_fuzzer)
set_tests_properties(FuzzingSequencesOfCallsFindsNothing PROPERTIES LABELS fuzz TIMEOUT 900
                     COST 800 RESOURCE_LOCK fuzz-build)

add_test(NAME ThreadSanitizerFindsNoRaceUnderTheThreadStress
         COMMAND bash ${ABM_RELIABILITY_DIR}/run-tsan.sh ${CMAKE_BINARY_DIR}/tsan-build)
set_tests_properties(ThreadSanitizerFindsNoRaceUnderTheThreadStress
                     PROPERTIES LABELS tsan TIMEOUT 900 COST 700)

# The valgrind run covers every GoogleTest program of the native build,
# whichever suite defines it, so it is registered once all are known.
function(abm_collect_gtest_programs directory out)
  set(found)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND libraries MATCHES "GTest::gtest_main|gtest_main")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    abm_collect_gtest_programs(${child} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(abm_add_valgrind_test)
  abm_collect_gtest_programs(${PROJECT_SOURCE_DIR} programs)
  set(files)
  foreach(program IN LISTS programs)
    list(APPEND files $<TARGET_FILE:${program}>)
  endforeach()
  add_test(NAME ValgrindFindsNothingInTheWholeSuite
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/reliability/run-valgrind.sh ${files})
  set_tests_properties(ValgrindFindsNothingInTheWholeSuite PROPERTIES LABELS valgrind TIMEOUT 900 COST 800)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL abm_add_valgrind_test)
