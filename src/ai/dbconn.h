// Reaching the databases of the monitored instance for AI-extension work,
// and the checks of the extension in one database.
//
// The agent is configured with one pool, to one database of the instance.
// AI-extension work never runs through that pool inside a database: every
// operation opens a single connection of its own to the database concerned
// (the pool's connection settings with the database replaced) and closes it
// when done. The pool is used only to list the databases and to check that
// one exists. A database name only ever travels as the configuration's
// database (libpq keywords, never parsed), so a name such as
// "host=192.0.2.1 dbname=x" reaches exactly the database of that name.
//
// Thread-safety: the manager holds nothing but the pool and may be used from
// any task; an iterator belongs to one task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pgx.h"

namespace sentrel::ai {

// The extension version the agent needs in a database.
inline constexpr const char* kMNEXMinRequiredVersion = "7.2.0";

// "MNEX extension not installed in database <name>".
class MNEXExtensionNotInstalledError : public Error {
 public:
  explicit MNEXExtensionNotInstalledError(std::string database_name);
  std::string DatabaseName;
};

// "MNEX extension version <current> in database <name> is below the minimum
// required version <required>".
class MNEXExtensionMinRequiredVersionNotInstalledError : public Error {
 public:
  MNEXExtensionMinRequiredVersionNotInstalledError(std::string database_name,
                                                   std::string current_version,
                                                   std::string required_version);
  std::string DatabaseName;
  std::string CurrentVersion;
  std::string RequiredVersion;
};

// Whether `e` is, or wraps, the error of that type.
bool IsMNEXExtensionNotInstalledError(const std::exception& e);
bool IsMNEXExtensionMinRequiredVersionNotInstalledError(const std::exception& e);

// Walks the connectable databases of the instance, one open connection at a
// time.
class PGConnectionIterator {
 public:
  virtual ~PGConnectionIterator() = default;
  // Closes the connection handed out last and opens the next one; null at
  // the end, or once the iterator's Context has ended. A database that
  // refuses the connection is logged ("unable to connect to database <name>")
  // and passed over. The connection stays owned by the iterator.
  virtual db::PooledConn* Next() = 0;
  // Every database the listing named, in listing order, whether or not a
  // connection to it succeeds.
  virtual const std::vector<std::string>& Databases() const = 0;
};

class DatabaseConnectionManager {
 public:
  virtual ~DatabaseConnectionManager() = default;
  // A new connection of its own to `database`, which must be a connectable,
  // non-template database of the instance. Throws Error "database <name>
  // doesn't exist", "checking if database exists: <cause>" or "failed
  // connecting to database <name>: <cause>". The caller closes it.
  virtual db::PooledConn Connection(const Context& ctx, const std::string& database) = 0;
  // An iterator over every connectable, non-template database. Throws Error
  // "listing databases: <cause>".
  virtual std::unique_ptr<PGConnectionIterator> ConnectionIterator(const Context& ctx) = 0;
};

// The manager over `pool`, which must outlive it.
std::shared_ptr<DatabaseConnectionManager> NewDBConnManager(db::Pgx& pool);

// Checks that the extension is installed in the connection's database in
// version 7.2.0 or later (compared part by part numerically, so 7.2 passes
// and 7.10.1 is higher). Throws MNEXExtensionNotInstalledError,
// MNEXExtensionMinRequiredVersionNotInstalledError, or Error "failed to query
// mnex extension version: <cause>".
void ValidateMNEXExtensionVersion(const Context& ctx, db::PooledConn& conn);

// Whether the extension offers its error-log function `mnex.get_error_logs`.
// Throws Error "failed to check mnex.get_error_logs availability: <cause>".
bool SupportsMNEXGetErrorLogs(const Context& ctx, db::Querier& conn);

}  // namespace sentrel::ai
