// The `configure-onprem-dbs` command: imports database entries from a CSV
// file or an Oracle tnsnames.ora file into `provider.onprem.databases` of a
// configuration file.
//
// The file named by --output-yaml is created when missing. When it exists it
// is read as a tree (JSON for a ".json" name, YAML otherwise) and only the
// `provider.onprem.databases` list changes: an entry whose `resource_id` is
// imported again gets the new `dsn` (and `tags` and `pg_bin_path` when given)
// with its other keys kept; new entries are appended. Every other key of the
// file stays as it was, its comments excepted (the command says so). The
// file is written by config::WriteConfigFile: a new one with mode 0600,
// since DSNs carry passwords; an existing one replaced atomically, keeping
// its mode, owner and group (with a warning when the text holds a password
// and every user may read the file), through its symbolic link when it is
// one the kernel would let the process follow.
//
// Passwords never reach the terminal: --interactive asks for the missing
// ones with echo off, and what the command prints shows DSNs masked.
//
// The input formats are read by ParseDatabaseCSV (onprem_csv.h) and
// ParseTNSNames (tnsnames.h).
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace sentrel::agent {

struct OnpremDBsFlags {
  std::string source_type;  // csv, tns or rds
  std::string input;
  std::string output_yaml = "sentrel_agent.yaml";
  bool interactive = false;
  // The rds source's settings.
  std::string profile;
  std::string region;
  std::string rds_engine;
  std::string tag_filter;
  bool include_all_statuses = false;
};

// Reads the prompts' answers from `in` and reports on `out`; throws
// sentrel::Error. Input errors name the file and line.
void RunConfigureOnpremDBs(const OnpremDBsFlags& flags, std::istream& in, std::ostream& out);

}  // namespace sentrel::agent
