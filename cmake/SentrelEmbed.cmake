# Files compiled into the program.
#
# sentrel_embed_files(OUTPUT <file.cc> NAMESPACE <ns> BASE <dir> FILES <file>...)
#
# Generates <file.cc>, which defines `<ns>::EmbeddedFiles()` (declared by the
# including component) as a span of {path, bytes} pairs: each path is the
# file's name relative to BASE ("embed/x.yaml"), each byte string the file's
# exact content. The step reruns when a file changes.
set(SENTREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(sentrel_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;BASE;HEADER" "FILES" ${ARGN})
  add_custom_command(OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE} -DBASE=${E_BASE}
            -DHEADER=${E_HEADER} "-DFILES=${E_FILES}" -P ${SENTREL_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${SENTREL_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FILES}"
    VERBATIM)
endfunction()
