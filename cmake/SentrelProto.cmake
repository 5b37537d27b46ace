# Protocol schemas: generation, compilation and registration of the .proto
# files under proto/.
#
# sentrel_proto_library(NAME <name>
#                       PROTOS <path> ...     # import paths under proto/, e.g. sentr/api/field.proto,
#                                             # or of the published google/api files
#                       [GRPC <path> ...]     # the subset whose services get gRPC code
#                       [DEPS <name> ...]     # lower proto libraries whose files these import
#                       [SPEED])              # on the agent's hot paths: optimised fully
#
# defines the target `sentrel_proto_<name>`: link it to use the messages. It
# guarantees that
#   - protoc runs at build time into the build tree and keeps the import paths,
#     so files with the same base name in different directories never collide
#     (#include "kvo-api-sentrel-stream/stream.pb.h");
#   - the generated code compiles with its own fixed flags, whatever the build
#     type, and without the project's warnings (it is not our code): -O1 for
#     schemas the agent only carries (their code serves descriptors,
#     reflection and JSON; -O2 took a third more compile time), -O2 with
#     SPEED;
#   - every file registers in the protobuf descriptor pool of any executable
#     that links the target: the archive is linked whole, because the linker
#     would drop a .pb.o that no code references and its file would then be
#     missing from the pool;
#   - package `sentr.api.private` compiles: protoc names its C++ namespace
#     `private`, a keyword, so the generated files are rewritten to use
#     `sentr::api::private_`. Wire names and gRPC method paths are unchanged.
#
# It also generates the header "proto/<name>_proto_files.h" with
# `sentrel::proto::k<Name>ProtoFiles` (<Name> in camel case), the import
# paths of the library's files, for the start-up check
# `sentrel::proto::CheckRegistered`.
#
# Every file belongs to exactly one library: a file compiled into two
# libraries, or two files of one package that declare the same name, abort the
# process at start. The target `proto-lint` (and the test `proto_lint`)
# compiles every file under proto/ in one protoc run, which reports both.

set(SENTREL_PROTO_ROOT "${PROJECT_SOURCE_DIR}/proto")
set(SENTREL_PROTO_GEN "${PROJECT_BINARY_DIR}/proto_gen")
set(SENTREL_PROTO_CXX_FLAGS -O1 -g0 -w)
set(SENTREL_PROTO_SPEED_CXX_FLAGS -O2 -g0 -w)

# The published Google API files (google/api/{annotations,http,httpbody}.proto,
# and google/rpc/{status,error_details}.proto, the error details a gRPC
# status carries) have no C++ package in Debian, but libgoogle-common-protos-java carries the
# published files in its jar. They are extracted at configure time into the
# build tree, which is a second import root of every protoc run; none is kept
# in the repository.
set(SENTREL_PROTO_PUBLISHED_FILES
  google/api/annotations.proto google/api/http.proto google/api/httpbody.proto
  google/rpc/status.proto google/rpc/error_details.proto)
set(SENTREL_PROTO_PUBLISHED_ROOT "${PROJECT_BINARY_DIR}/proto_published")
find_file(SENTREL_GOOGLE_COMMON_PROTOS_JAR proto-google-common-protos.jar
  PATHS /usr/share/java NO_DEFAULT_PATH
  DOC "the jar of Debian's libgoogle-common-protos-java")
if(NOT SENTREL_GOOGLE_COMMON_PROTOS_JAR)
  message(FATAL_ERROR "the published google/api schema files come from Debian's package "
    "libgoogle-common-protos-java (/usr/share/java/proto-google-common-protos.jar), which is "
    "not installed: run scripts/install-deps")
endif()
file(ARCHIVE_EXTRACT INPUT "${SENTREL_GOOGLE_COMMON_PROTOS_JAR}"
  DESTINATION "${SENTREL_PROTO_PUBLISHED_ROOT}" PATTERNS ${SENTREL_PROTO_PUBLISHED_FILES})
foreach(published IN LISTS SENTREL_PROTO_PUBLISHED_FILES)
  if(NOT EXISTS "${SENTREL_PROTO_PUBLISHED_ROOT}/${published}")
    message(FATAL_ERROR "${published} is missing from ${SENTREL_GOOGLE_COMMON_PROTOS_JAR} "
      "(package libgoogle-common-protos-java)")
  endif()
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${SENTREL_GOOGLE_COMMON_PROTOS_JAR}")
set(SENTREL_PROTO_PATHS
  "--proto_path=${SENTREL_PROTO_ROOT}" "--proto_path=${SENTREL_PROTO_PUBLISHED_ROOT}")

function(sentrel_proto_library)
  cmake_parse_arguments(P "SPEED" "NAME" "PROTOS;GRPC;DEPS" ${ARGN})
  if(NOT P_NAME OR NOT P_PROTOS)
    message(FATAL_ERROR "sentrel_proto_library: NAME and PROTOS are required")
  endif()
  foreach(g IN LISTS P_GRPC)
    if(NOT g IN_LIST P_PROTOS)
      message(FATAL_ERROR "sentrel_proto_library(${P_NAME}): GRPC file ${g} is not in PROTOS")
    endif()
  endforeach()

  file(MAKE_DIRECTORY "${SENTREL_PROTO_GEN}")
  set(protoc $<TARGET_FILE:protobuf::protoc>)
  set(grpc_plugin $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
  set(sources)
  foreach(proto IN LISTS P_PROTOS)
    if(EXISTS "${SENTREL_PROTO_ROOT}/${proto}")
      set(source "${SENTREL_PROTO_ROOT}/${proto}")
    elseif(proto IN_LIST SENTREL_PROTO_PUBLISHED_FILES)
      set(source "${SENTREL_PROTO_PUBLISHED_ROOT}/${proto}")
    else()
      message(FATAL_ERROR "sentrel_proto_library(${P_NAME}): ${proto} not found under proto/")
    endif()
    string(REGEX REPLACE "\\.proto$" "" base "${proto}")
    set(outputs "${SENTREL_PROTO_GEN}/${base}.pb.cc" "${SENTREL_PROTO_GEN}/${base}.pb.h")
    set(grpc_args)
    set(plugin_dep)
    if(proto IN_LIST P_GRPC)
      # Ninja needs the first output first in protoc's depfile, which lists
      # the outputs sorted.
      list(PREPEND outputs
        "${SENTREL_PROTO_GEN}/${base}.grpc.pb.cc" "${SENTREL_PROTO_GEN}/${base}.grpc.pb.h")
      set(grpc_args "--grpc_out=${SENTREL_PROTO_GEN}" "--plugin=protoc-gen-grpc=${grpc_plugin}")
      set(plugin_dep gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${protoc} ${SENTREL_PROTO_PATHS} --cpp_out=${SENTREL_PROTO_GEN}
              ${grpc_args} --dependency_out=${SENTREL_PROTO_GEN}/${base}.d
              ${source}
      # `namespace private` does not compile; see the header of this file.
      COMMAND sed -i -e "s/namespace private {/namespace private_ {/"
              -e "s/::private::/::private_::/g" ${outputs}
      DEPENDS "${source}" protobuf::protoc ${plugin_dep}
      # protoc writes absolute paths, as the input path and --proto_path are.
      DEPFILE "${SENTREL_PROTO_GEN}/${base}.d"
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()

  # The list of files for the start-up registration check, named in camel
  # case after the library (public_base: kPublicBaseProtoFiles).
  set(camel "")
  string(REPLACE "_" ";" words "${P_NAME}")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND camel "${first}${rest}")
  endforeach()
  set(entries "")
  foreach(proto IN LISTS P_PROTOS)
    string(APPEND entries "    \"${proto}\",\n")
  endforeach()
  list(LENGTH P_PROTOS count)
  file(GENERATE OUTPUT "${SENTREL_PROTO_GEN}/proto/${P_NAME}_proto_files.h" CONTENT
"// Generated by sentrel_proto_library(${P_NAME}): the import paths of the library's files.
#pragma once

#include <array>
#include <string_view>

namespace sentrel::proto {

inline constexpr std::array<std::string_view, ${count}> k${camel}ProtoFiles = {
${entries}};

}  // namespace sentrel::proto
")

  set(impl sentrel_proto_${P_NAME}_impl)
  add_library(${impl} STATIC ${sources})
  if(P_SPEED)
    target_compile_options(${impl} PRIVATE ${SENTREL_PROTO_SPEED_CXX_FLAGS})
  else()
    target_compile_options(${impl} PRIVATE ${SENTREL_PROTO_CXX_FLAGS})
  endif()
  # Generated files declare the same file-local tables; they compile alone.
  set_target_properties(${impl} PROPERTIES UNITY_BUILD OFF)
  sentrel_compile_with_clang(${impl})
  # SYSTEM: the generated headers must not raise warnings in our code either.
  target_include_directories(${impl} SYSTEM PUBLIC "${SENTREL_PROTO_GEN}")
  target_link_libraries(${impl} PUBLIC protobuf::libprotobuf)
  if(P_GRPC)
    target_link_libraries(${impl} PUBLIC gRPC::grpc++)
  endif()
  foreach(dep IN LISTS P_DEPS)
    target_link_libraries(${impl} PUBLIC sentrel_proto_${dep})
  endforeach()

  add_library(sentrel_proto_${P_NAME} INTERFACE)
  target_link_libraries(sentrel_proto_${P_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>")
endfunction()

# sentrel_proto_lint(): the target `proto-lint` and the test `proto_lint`,
# which compile every .proto under proto/ (with the published files they
# import) in one protoc run with warnings fatal. One run builds one descriptor pool, so it finds what separate runs
# cannot: the same name declared in two files of one package.
function(sentrel_proto_lint)
  file(GLOB_RECURSE all RELATIVE "${SENTREL_PROTO_ROOT}" CONFIGURE_DEPENDS
    "${SENTREL_PROTO_ROOT}/*.proto")
  list(SORT all)
  set(command $<TARGET_FILE:protobuf::protoc> ${SENTREL_PROTO_PATHS} --fatal_warnings
    --descriptor_set_out=${PROJECT_BINARY_DIR}/proto-lint.pb ${all})
  add_custom_target(proto-lint
    COMMAND ${command}
    WORKING_DIRECTORY "${SENTREL_PROTO_ROOT}"
    COMMENT "protoc: linting every file under proto/"
    VERBATIM)
  add_test(NAME proto_lint COMMAND ${command} WORKING_DIRECTORY "${SENTREL_PROTO_ROOT}")
  set_tests_properties(proto_lint PROPERTIES LABELS unit)
endfunction()
