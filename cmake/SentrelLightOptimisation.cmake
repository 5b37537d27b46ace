# Libraries off the agent's steady-state paths compile at -O1.
#
# sentrel_light_optimisation(DIRS <dir under src/> ...) is called at the end
# of the top-level CMakeLists.txt, after every target exists. Every library
# whose source directory is (under) one of DIRS gets -O1 after the build
# type's flags: code that runs at start-up, per reconcile or admission, or
# only in tests compiles in about three quarters of the time -O2 takes, and
# no figure of the agent's work depends on it. Test executables keep their
# own -O0; the libraries of the hot paths (streams, database, exporters,
# collectors, the HTTP and webhook servers) keep the build type's flags.
function(sentrel_light_optimisation)
  cmake_parse_arguments(L "" "" "DIRS" ${ARGN})
  _sentrel_unity_targets(targets "${PROJECT_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${dir}")
    foreach(light IN LISTS L_DIRS)
      if(rel STREQUAL light OR rel MATCHES "^${light}/")
        target_compile_options(${target} PRIVATE -O1)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
