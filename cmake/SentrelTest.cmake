include(GoogleTest)

# sentrel_test(NAME <target> SOURCES ... LIBS ... [LABELS unit|pg|e2e])
# One GoogleTest binary per directory, registered with CTest under its label.
function(sentrel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # A test's own code runs for milliseconds but took half of the build's
  # compile time optimised: it is compiled without optimisation, while the
  # libraries under test keep their build type's flags.
  target_compile_options(${T_NAME} PRIVATE -O0)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()
