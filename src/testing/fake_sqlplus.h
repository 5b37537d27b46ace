// A stand-in `sqlplus` for tests of the Oracle DDL extraction: an executable
// shell script, put first on PATH, that reads the login and the script call
// from its standard input the way SQL*Plus is driven (see schema/ddl/sqlplus.h)
// and answers:
//   - the permission-check script: exits 0;
//   - the extraction script: writes to the output file the content of
//     "<dir>/ddl_<schema>" when that file exists, else
//     "--START_OF_DDL\nCREATE TABLE <schema>.T (A NUMBER);\n--END_OF_DDL\n",
//     and exits 1 when "<dir>/fail_<schema>" exists, else 0.
// Every extraction appends the schema name to "<dir>/extracted".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace sentrel::testing {

inline constexpr const char* kFakeSqlPlusScript = R"SH(#!/bin/sh
dir="$(dirname "$0")"
input=$(cat)
script=$(printf '%s\n' "$input" | sed -n 's/^@"\([^"]*\)".*/\1/p')
case "$script" in
  *permissions*) exit 0 ;;
esac
out=$(printf '%s\n' "$input" | sed -n "s/^@\"[^\"]*\" '\([^']*\)'.*/\1/p")
schema=$(printf '%s\n' "$input" | sed -n "s/^@\"[^\"]*\" '[^']*' '\([^']*\)'.*/\1/p")
printf '%s\n' "$schema" >> "$dir/extracted"
if [ -f "$dir/ddl_$schema" ]; then
  cp "$dir/ddl_$schema" "$out"
else
  printf -- '--START_OF_DDL\nCREATE TABLE %s.T (A NUMBER);\n--END_OF_DDL\n' "$schema" > "$out"
fi
if [ -f "$dir/fail_$schema" ]; then echo "ORA-20001: failed"; exit 1; fi
exit 0
)SH";

// Writes the stand-in as "<dir>/sqlplus" and returns its directory.
inline std::string InstallFakeSqlPlus(const TempDir& dir) {
  const std::filesystem::path tool = dir.Write("sqlplus", kFakeSqlPlusScript);
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  return dir.str();
}

}  // namespace sentrel::testing
