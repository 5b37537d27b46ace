# Test code (the test binaries' own sources) compiles with clang when it is
# installed, the libraries under test with the build's compiler. At -O0 clang
# takes about 30% less time than GCC on the record-heavy test units, which are
# the largest part of the build; the objects of both link into one binary
# through the same C++ library and ABI. Sanitized and fuzz builds use one
# compiler throughout, as their run-time libraries differ between the two.
#
# SENTREL_TEST_CLANG: the clang to use; empty looks for clang++-14, OFF keeps
# the build's compiler for the tests too.
set(SENTREL_TEST_CLANG "" CACHE STRING "clang for the test binaries' own code (OFF: the build's compiler)")
set(SENTREL_TEST_LAUNCHER "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT SENTREL_SANITIZE AND NOT SENTREL_FUZZ
   AND NOT SENTREL_TEST_CLANG STREQUAL "OFF")
  if(NOT SENTREL_TEST_CLANG)
    find_program(SENTREL_TEST_CLANG_FOUND NAMES clang++-14)
    set(clang "${SENTREL_TEST_CLANG_FOUND}")
  else()
    set(clang "${SENTREL_TEST_CLANG}")
  endif()
  if(clang)
    set(SENTREL_TEST_CLANG "${clang}")
    set(SENTREL_TEST_CXX_LAUNCHER "${CCACHE_PROGRAM}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrel-test-cxx.in
                   ${CMAKE_BINARY_DIR}/sentrel-test-cxx @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    set(SENTREL_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/sentrel-test-cxx)
    message(STATUS "Test code compiles with ${clang}")
  endif()
endif()
