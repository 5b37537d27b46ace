// Start-up checks of the configured databases (step 4 of the agent's
// start-up): the `pg_bin_path` entries must be usable, and with
// `check_databases_DSN` every database is test-connected and the results are
// printed, after which start-up goes on whatever they were.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "config/configuration.h"

namespace sentrel::agent {

// The check of a directory that holds the PostgreSQL client tools used for
// DDL extraction; `ClientToolsValidator` is the one the agent uses, tests
// pass their own.
class PgBinPathValidator {
 public:
  virtual ~PgBinPathValidator() = default;
  // Throws when `path` cannot serve as the client tools' directory.
  virtual void ValidatePgBinPath(const std::string& path) const = 0;
};

// The validator of the client-tools directory check.
const PgBinPathValidator& ClientToolsValidator();

// Validates one database entry. Only entries that set `pg_bin_path` are
// checked: the DSN's scheme must be known ("resource_id %q: <scheme error>");
// a PostgreSQL entry's directory must pass the validator ("resource_id %q:
// invalid pg_bin_path: <cause>"); on any other database the setting is
// ignored with a warning.
void ValidateDBConfig(const config::DBConfig& db, const PgBinPathValidator& validator);

// Validates every configured database, standalone ones and cluster nodes;
// throws "invalid pg_bin_path configuration: <first failure>".
void ValidateDatabases(const config::OnPremConfiguration& onprem,
                       const PgBinPathValidator& validator);

struct DSNCheckResult {
  enum Status { kOk, kFailed, kSkipped };
  std::string resource_id;
  std::string masked_dsn;
  Status status = kFailed;
  std::string detail;  // the failure, or why the check was skipped
};

// Test-connects every configured database, several at once, each within
// `timeout`; prints one line per database in configuration order and
// returns the results. Never throws. DSNs appear masked. Oracle databases
// are reported as skipped: this build has no Oracle client.
std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out,
                                              Duration timeout = std::chrono::seconds(10));

}  // namespace sentrel::agent
