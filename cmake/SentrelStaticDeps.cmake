# Static linking of the protocol libraries (gRPC, its Abseil, re2, c-ares,
# upb and protobuf) into the executables.
#
# As shared objects these are some seventy libraries, and resolving the
# symbols between them is most of the agent's start-up. Debian ships each
# also as an archive next to the shared object; this swaps every imported
# target in the closure of `roots` for that archive where it exists. The
# system's C and C++ runtimes and OpenSSL stay shared; libpq and libcurl
# are not linked at all but loaded on first use (src/platform/libpq,
# src/platform/libcurl).
function(sentrel_link_static_archives)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      continue()
    endif()
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(dep IN LISTS deps)
        # Generator expressions such as $<LINK_ONLY:x> name a target inside.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        list(APPEND pending ${dep})
      endforeach()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "UNKNOWN_LIBRARY")
      continue()
    endif()
    # OpenSSL and zlib are also loaded by libpq and libcurl: one copy only.
    if(NOT target MATCHES "^(gRPC|absl|protobuf|re2|c-ares)::")
      continue()
    endif()
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
                     IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
      get_target_property(location ${target} ${property})
      if(NOT location OR NOT location MATCHES "\\.so(\\.[0-9]+)*$")
        continue()
      endif()
      string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" archive "${location}")
      if(NOT EXISTS "${archive}")
        continue()
      endif()
      set_target_properties(${target} PROPERTIES ${property} "${archive}")
    endforeach()
  endwhile()
endfunction()
