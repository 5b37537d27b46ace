/*
 * Checks a configured directory of PostgreSQL client programs before use: the path must be
 * absolute, and pg_dump and pg_dumpall must each pass ValidateExecutable. The first failed check
 * throws PgBinPathError.
 */
#include "db/inspect/pg_bin_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sentrel::db::inspect {

void ValidateExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so the binary counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) {
      throw PgBinPathError(fmt::format("binary not found at configured pg_bin_path: {}", path));
    }
    throw PgBinPathError(fmt::format("cannot access configured pg_bin_path binary {}: {}", path,
                                     std::strerror(errno)));
  }
  // Tested before the mode bits, because directories usually carry execute bits and would pass.
  if (S_ISDIR(st.st_mode)) {
    throw PgBinPathError(
        fmt::format("configured pg_bin_path resolves to a directory, not a binary: {}", path));
  }
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    throw PgBinPathError(fmt::format("configured pg_bin_path binary is not executable: {}", path));
  }
}

void ValidatePgBinPath(const std::string& pg_bin_path) {
  // An empty setting is accepted without any check.
  if (pg_bin_path.empty()) return;
  if (pg_bin_path.front() != '/') {
    throw PgBinPathError(fmt::format("pg_bin_path must be an absolute path: {}", pg_bin_path));
  }
  std::string dir = pg_bin_path;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (const char* tool : {"pg_dump", "pg_dumpall"}) ValidateExecutable(dir + "/" + tool);
}

}  // namespace sentrel::db::inspect
