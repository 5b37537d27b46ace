include(GoogleTest)

# sentrel_test(NAME <target> SOURCES ... LIBS ... [LABELS unit|pg|e2e] [NO_UNITY])
# One GoogleTest binary per directory, registered with CTest under its label.
# Its sources compile as one unit (a unity build): most of a test file's
# compile time is spent reading the same headers as its neighbours. NO_UNITY
# keeps them apart, for tests whose files declare the same local names.
function(sentrel_test)
  cmake_parse_arguments(T "NO_UNITY" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # A test's own code runs for milliseconds but took half of the build's
  # compile time optimised: it is compiled without optimisation, while the
  # libraries under test keep their build type's flags.
  target_compile_options(${T_NAME} PRIVATE -O0)
  sentrel_compile_with_clang(${T_NAME})
  if(SENTREL_UNITY AND NOT T_NO_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  else()
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
