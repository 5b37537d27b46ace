// Checks of a configured directory of the PostgreSQL client tools (pg_dump,
// pg_dumpall) that DDL extraction runs.
#pragma once

#include <string>

#include "base/error.h"

namespace sentrel::db::inspect {

class PgBinPathError : public Error {
 public:
  using Error::Error;
};

// Checks that `path` (in a configured directory) names an executable file,
// following symbolic links; throws PgBinPathError naming the path.
void ValidateExecutable(const std::string& path);

// The start-up check of `pg_bin_path`: empty passes; otherwise it must be
// absolute and hold executable `pg_dump` and `pg_dumpall`, checked in this
// order; the first failure is thrown.
void ValidatePgBinPath(const std::string& pg_bin_path);

}  // namespace sentrel::db::inspect
