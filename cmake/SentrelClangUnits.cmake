# Two kinds of units compile with clang when it is installed, the rest with
# the build's compiler (GCC): the test binaries' own code, at -O0, and the
# generated protocol code. On those clang takes about 30% less time than GCC
# (the largest test unit 52.8 -> 38.1 s, the public provisioning messages
# 26.9 -> 18.7 s), while on our libraries at -O2 the two are even. Objects of
# both link into one binary through the same C++ library and ABI, as the
# Debian libraries built with GCC link into programs built with clang.
# Sanitized and fuzz builds use one compiler throughout: the two compilers'
# sanitizer run times differ.
#
# SENTREL_CLANG: the clang to use; empty looks for clang++-14, OFF compiles
# everything with the build's compiler.
set(SENTREL_CLANG "" CACHE STRING "clang for test code and generated code (OFF: the build's compiler)")
set(SENTREL_CLANG_LAUNCHER "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT SENTREL_SANITIZE AND NOT SENTREL_FUZZ
   AND NOT SENTREL_CLANG STREQUAL "OFF")
  set(clang "${SENTREL_CLANG}")
  if(NOT clang)
    find_program(SENTREL_CLANG_FOUND NAMES clang++-14)
    set(clang "${SENTREL_CLANG_FOUND}")
  endif()
  if(clang)
    set(SENTREL_CLANG "${clang}")
    set(SENTREL_CLANG_CXX_LAUNCHER "${CCACHE_PROGRAM}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrel-clang-cxx.in
                   ${CMAKE_BINARY_DIR}/sentrel-clang-cxx @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    set(SENTREL_CLANG_LAUNCHER ${CMAKE_BINARY_DIR}/sentrel-clang-cxx)
    message(STATUS "Test code and generated code compile with ${clang}")
  endif()
endif()

# Compiles `target`'s own sources with clang when the build has it.
function(sentrel_compile_with_clang target)
  if(SENTREL_CLANG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER ${SENTREL_CLANG_LAUNCHER})
  endif()
endfunction()
