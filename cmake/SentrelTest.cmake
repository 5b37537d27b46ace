include(GoogleTest)

# Test code reads the same large headers in every binary: GoogleTest and
# GoogleMock, nlohmann::json, fmt, protobuf's messages and gRPC's channel
# and server, some six seconds of each test unit's compile. With unity
# batches and the clang of SentrelClangUnits.cmake, they are compiled once
# into a precompiled header that every test binary's units include first.
# A source that misses one of these includes still compiles then; a build
# with SENTREL_UNITY=OFF, which has no precompiled header, shows it.
#
# A precompiled header names its build tree, so units that read it never
# share a compiler-cache entry with another checkout: it is on by default
# only where ccache is not at work (not installed, or CCACHE_DISABLE set
# when the build is configured), as in a build from scratch.
if(CCACHE_PROGRAM AND NOT "$ENV{CCACHE_DISABLE}")
  set(SENTREL_TEST_PCH_DEFAULT OFF)
else()
  set(SENTREL_TEST_PCH_DEFAULT ON)
endif()
option(SENTREL_TEST_PCH "one precompiled header for the test binaries"
       ${SENTREL_TEST_PCH_DEFAULT})
set(SENTREL_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
  <google/protobuf/descriptor.pb.h> <google/protobuf/message.h>
  <google/protobuf/util/json_util.h> <grpcpp/channel.h> <grpcpp/server.h>)

# The target whose precompiled header the test binaries reuse: created with
# the first test, so that it has the same directory-wide options.
function(_sentrel_test_pch out)
  set(${out} "" PARENT_SCOPE)
  if(NOT SENTREL_TEST_PCH OR NOT SENTREL_UNITY OR NOT SENTREL_CLANG_LAUNCHER)
    return()
  endif()
  if(NOT TARGET sentrel_test_pch)
    set(source "${PROJECT_BINARY_DIR}/sentrel_test_pch.cc")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The test binaries' precompiled header.\n")
    add_library(sentrel_test_pch OBJECT "${source}")
    target_link_libraries(sentrel_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json
      fmt::fmt protobuf::libprotobuf gRPC::grpc++)
    # The precompiled header must be built with the test units' own
    # options; POSIX threads on for all of them alike.
    target_compile_options(sentrel_test_pch PRIVATE -O0 -pthread)
    sentrel_compile_with_clang(sentrel_test_pch)
    target_precompile_headers(sentrel_test_pch PRIVATE ${SENTREL_TEST_PCH_HEADERS})
    set_target_properties(sentrel_test_pch PROPERTIES SENTREL_INCLUDE_CHECK_SKIP TRUE)
  endif()
  set(${out} sentrel_test_pch PARENT_SCOPE)
endfunction()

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
  _sentrel_test_pch(pch)
  if(pch)
    target_compile_options(${T_NAME} PRIVATE -pthread)
    target_precompile_headers(${T_NAME} REUSE_FROM ${pch})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()

# sentrel_test_runs(<test> <target> ...): the test runs the binaries of
# these targets, which are built before it links. Its sources compile
# meanwhile: add_dependencies would hold them back until the agent links,
# the last step of the build.
function(sentrel_test_runs test)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${target}>)
  endforeach()
endfunction()
