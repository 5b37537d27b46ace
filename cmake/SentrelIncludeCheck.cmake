# The include check: every project header a file includes must belong to a
# target in the link closure of the file's target, and the top-level
# directories of src/ depend on each other only downwards, in the order of
# the rank table of scripts/check-includes. Every target exports
# ${PROJECT_SOURCE_DIR}/src, so the compiler accepts any include; this check
# is what keeps the link lines and the layers true.
#
# sentrel_include_check() is called at the end of the top-level
# CMakeLists.txt, after every target exists. It writes
# <build dir>/include_check_targets.json (the build's targets with their
# source directories, sources and direct link libraries, generator
# expressions as written, which scripts/check-includes resolves, and whether
# the target is a test executable) and registers the test `include_check`
# (label unit) that runs the script on it, and `include_check_selftest`
# (label unit), the script's own tests on planted faults. Beside them,
# `carried_symbols_check` reads the built executable for symbols of the
# carried libraries (scripts/check-carried-symbols), and
# `carried_symbols_check_selftest` plants them in a small build of its own.

function(_sentrel_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_sentrel_json_list out)
  set(items "")
  foreach(value IN LISTS ARGN)
    _sentrel_json_string(quoted "${value}")
    list(APPEND items "${quoted}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_sentrel_collect_targets out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _sentrel_collect_targets(sub_targets "${sub}")
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(sentrel_include_check)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  _sentrel_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  set(entries "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    # The test binaries' precompiled header (cmake/SentrelTest.cmake) has no
    # source of ours and serves only tests: there is nothing to check.
    get_target_property(skip ${t} SENTREL_INCLUDE_CHECK_SKIP)
    if(type STREQUAL "UTILITY" OR skip)
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    get_target_property(link ${t} LINK_LIBRARIES)
    get_target_property(interface_link ${t} INTERFACE_LINK_LIBRARIES)
    foreach(var sources link interface_link)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    # gtest_discover_tests() (sentrel_test) counts its registrations on the
    # target: that is what makes an executable a test executable.
    get_property(is_test TARGET ${t} PROPERTY CTEST_DISCOVERED_TEST_COUNTER SET)
    if(is_test)
      set(j_test true)
    else()
      set(j_test false)
    endif()
    _sentrel_json_string(j_name "${t}")
    _sentrel_json_string(j_type "${type}")
    _sentrel_json_string(j_dir "${source_dir}")
    _sentrel_json_list(j_sources ${sources})
    _sentrel_json_list(j_link ${link})
    _sentrel_json_list(j_interface_link ${interface_link})
    list(APPEND entries "    {\"name\": ${j_name}, \"type\": ${j_type}, \"source_dir\": ${j_dir},
     \"sources\": ${j_sources},
     \"link_libraries\": ${j_link},
     \"interface_link_libraries\": ${j_interface_link},
     \"test_executable\": ${j_test}}")
  endforeach()
  list(JOIN entries ",\n" joined)
  _sentrel_json_string(j_src "${PROJECT_SOURCE_DIR}/src")
  _sentrel_json_string(j_gen "${SENTREL_PROTO_GEN}")
  set(output "${PROJECT_BINARY_DIR}/include_check_targets.json")
  file(CONFIGURE OUTPUT "${output}" CONTENT "{
  \"include_root\": ${j_src},
  \"generated_root\": ${j_gen},
  \"targets\": [
${joined}
  ]
}
" @ONLY)
  add_test(NAME include_check
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/check-includes" "${output}")
  set_tests_properties(include_check PROPERTIES LABELS unit)
  add_test(NAME include_check_selftest
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/check_includes_test.py")
  set_tests_properties(include_check_selftest PROPERTIES LABELS unit)
  add_test(NAME carried_symbols_check
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/check-carried-symbols"
      "${PROJECT_BINARY_DIR}")
  set_tests_properties(carried_symbols_check PROPERTIES LABELS unit)
  add_test(NAME carried_symbols_check_selftest
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/check_carried_symbols_test.py")
  set_tests_properties(carried_symbols_check_selftest PROPERTIES LABELS unit
    ENVIRONMENT "CXX=${CMAKE_CXX_COMPILER};AR=${CMAKE_AR}")
endfunction()
