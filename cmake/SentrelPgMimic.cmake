# Test servers with mimics of outside PostgreSQL extensions.
#
# sentrel_pg_mimic_tree(TARGET <name> DIR <dir>
#                       [EXTENSION_DIRS <dir>...] [MODULE_DIRS <dir>...])
#
# Makes <dir> a relocated copy of Debian's PostgreSQL 15 tree
# (<dir>/usr/lib/postgresql/15 and <dir>/usr/share/postgresql/15; the
# relocated binaries find their share and library directories relative to
# themselves), puts every *.control and *.sql file of the EXTENSION_DIRS into
# its extension directory and builds every MODULE_DIRS entry (a PGXS
# Makefile making <dirname>.so) into its library directory. The custom target
# <name> builds it; its bin directory is <dir>/usr/lib/postgresql/15/bin.
set(SENTREL_DEBIAN_PG_LIB /usr/lib/postgresql/15 CACHE PATH "Debian's PostgreSQL 15 library tree")
set(SENTREL_DEBIAN_PG_SHARE /usr/share/postgresql/15 CACHE PATH "Debian's PostgreSQL 15 share tree")

function(sentrel_pg_mimic_tree)
  cmake_parse_arguments(M "" "TARGET;DIR" "EXTENSION_DIRS;MODULE_DIRS" ${ARGN})
  set(lib ${M_DIR}/usr/lib/postgresql/15)
  set(share ${M_DIR}/usr/share/postgresql/15)
  set(base_stamp ${M_DIR}/.debian-copied)
  add_custom_command(OUTPUT ${base_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${M_DIR}/usr
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lib} ${share}
    COMMAND cp -a ${SENTREL_DEBIAN_PG_LIB}/. ${lib}/
    COMMAND cp -a ${SENTREL_DEBIAN_PG_SHARE}/. ${share}/
    COMMAND ${CMAKE_COMMAND} -E touch ${base_stamp}
    DEPENDS ${SENTREL_DEBIAN_PG_LIB}/bin/postgres
    COMMENT "Copying Debian's PostgreSQL 15 tree to ${M_DIR}"
    VERBATIM)
  set(outputs ${base_stamp})
  foreach(ext_dir IN LISTS M_EXTENSION_DIRS)
    file(GLOB files CONFIGURE_DEPENDS ${ext_dir}/*.control ${ext_dir}/*.sql)
    foreach(f IN LISTS files)
      get_filename_component(name ${f} NAME)
      add_custom_command(OUTPUT ${share}/extension/${name}
        COMMAND ${CMAKE_COMMAND} -E copy ${f} ${share}/extension/${name}
        DEPENDS ${f} ${base_stamp}
        VERBATIM)
      list(APPEND outputs ${share}/extension/${name})
    endforeach()
  endforeach()
  foreach(mod_dir IN LISTS M_MODULE_DIRS)
    get_filename_component(mod ${mod_dir} NAME)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/pgxs_${mod})
    file(GLOB sources CONFIGURE_DEPENDS ${mod_dir}/*)
    add_custom_command(OUTPUT ${lib}/lib/${mod}.so
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND make -s -C ${work} -f ${mod_dir}/Makefile VPATH=${mod_dir}
              PG_CONFIG=${SENTREL_DEBIAN_PG_LIB}/bin/pg_config with_llvm=no
      COMMAND ${CMAKE_COMMAND} -E copy ${work}/${mod}.so ${lib}/lib/${mod}.so
      DEPENDS ${sources} ${base_stamp}
      COMMENT "Building the PGXS module ${mod}"
      VERBATIM)
    list(APPEND outputs ${lib}/lib/${mod}.so)
  endforeach()
  add_custom_target(${M_TARGET} ALL DEPENDS ${outputs})
endfunction()
