/*
 * Finds the databases of an instance, opens connections to them and checks what the extension
 * offers there. The manager lists or looks up databases through its base pool, then connects with
 * the pool's configuration switched to the database's name. For a walk over the instance it hands
 * out an iterator that opens one connection at a time and skips databases that refuse. The checks
 * work on a connection the caller already has and report a missing or too old extension as error
 * types of their own.
 */
#include "ai/dbconn.h"

#include <fmt/format.h>

#include "db/connect.h"
#include "db/errors.h"
#include "db/inspect/version.h"
#include "db/select.h"
#include "log/log.h"

namespace sentrel::ai {

namespace {

constexpr const char* kListDatabases =
    "SELECT datname\n"
    "FROM pg_database\n"
    "WHERE datistemplate = false AND datallowconn = true";

// Applies the same filter as the listing, so a template or a database closed to connections is
// reported as one that doesn't exist.
constexpr const char* kDatabaseExists =
    "SELECT 1\n"
    "FROM pg_database\n"
    "WHERE datistemplate = false AND datallowconn = true\n"
    "AND datname = @databaseName";

constexpr const char* kExtensionVersion =
    "SELECT extversion FROM pg_extension WHERE extname = 'mnex'";

class Iterator final : public PGConnectionIterator {
 public:
  Iterator(const Context& ctx, std::vector<db::ConnConfig> configs, std::vector<std::string> names)
      : ctx_(ctx), configs_(std::move(configs)), names_(std::move(names)) {}

  db::PooledConn* Next() override {
    // Drops the previous connection before opening the next, so at most one is held. The pointer
    // returned earlier is invalid from here on.
    curr_.reset();
    while (++index_ < configs_.size()) {
      // A finished Context ends the walk with the same nullptr as the end of the list, so a caller
      // that must tell them apart has to check the Context.
      if (ctx_.Done()) return nullptr;
      try {
        curr_.emplace(db::OpenConn(ctx_, configs_[index_]));
        return &*curr_;
      } catch (const std::exception& e) {
        log::Error().Err(e).Msgf("unable to connect to database {}", configs_[index_].database);
      }
    }
    // Puts the index back to the end on each exhausted call, so that it cannot run on and further
    // calls keep returning nullptr.
    index_ = configs_.size();
    return nullptr;
  }

  // All listed names, including those `Next` failed to connect to or has not reached yet.
  const std::vector<std::string>& Databases() const override { return names_; }

 private:
  Context ctx_;
  std::vector<db::ConnConfig> configs_;
  std::vector<std::string> names_;
  // The largest `size_t`; the first `++index_` wraps it to 0, which is well defined for an
  // unsigned type.
  size_t index_ = static_cast<size_t>(-1);  // before the first
  std::optional<db::PooledConn> curr_;
};

class DBConnManager final : public DatabaseConnectionManager {
 public:
  explicit DBConnManager(db::Pgx& pool) : base_pool_(pool) {}

  db::PooledConn Connection(const Context& ctx, const std::string& database) override {
    try {
      int64_t one = 0;
      base_pool_.QueryRow(ctx, kDatabaseExists, db::NamedArgs{{"databaseName", database}})
          .Scan(one);
    } catch (const db::NoRowsError&) {
      throw Error(fmt::format("database {} doesn't exist", database));
    } catch (...) {
      throw Wrap("checking if database exists");
    }
    try {
      return db::OpenConn(ctx, base_pool_.Config().WithDatabase(database));
    } catch (...) {
      throw Wrap(fmt::format("failed connecting to database {}", database));
    }
  }

  std::unique_ptr<PGConnectionIterator> ConnectionIterator(const Context& ctx) override {
    const db::ConnConfig base = base_pool_.Config();
    std::vector<db::ConnConfig> configs;
    std::vector<std::string> names;
    db::Rows rows;
    try {
      rows = base_pool_.Query(ctx, kListDatabases);
    } catch (...) {
      throw Wrap("listing databases");
    }
    try {
      while (rows.Next()) {
        std::string name;
        try {
          rows.Scan(name);
        } catch (const db::ScanError& e) {
          log::Error().Err(e).Msg("failed to scan database name");
          continue;
        }
        // The configuration is built before `name` is moved from, and both lists grow together.
        configs.push_back(base.WithDatabase(name));
        names.push_back(std::move(name));
      }
    } catch (const std::exception& e) {
      // The rows read until the listing broke off are used.
      log::Debug().Err(e).Msg("listing databases ended early");
    }
    rows.Close();
    return std::make_unique<Iterator>(ctx, std::move(configs), std::move(names));
  }

 private:
  // Not owned: the pool must outlive the manager. An iterator has its own configurations and does
  // not use the pool.
  db::Pgx& base_pool_;
};

}  // namespace

// The base class is initialised first, so the message is built before `database_name` is moved
// into the field.
MNEXExtensionNotInstalledError::MNEXExtensionNotInstalledError(std::string database_name)
    : Error(fmt::format("MNEX extension not installed in database {}", database_name)),
      DatabaseName(std::move(database_name)) {}

MNEXExtensionMinRequiredVersionNotInstalledError::MNEXExtensionMinRequiredVersionNotInstalledError(
    std::string database_name, std::string current_version, std::string required_version)
    : Error(fmt::format("MNEX extension version {} in database {} is below the minimum required "
                        "version {}",
                        current_version, database_name, required_version)),
      DatabaseName(std::move(database_name)),
      CurrentVersion(std::move(current_version)),
      RequiredVersion(std::move(required_version)) {}

bool IsMNEXExtensionNotInstalledError(const std::exception& e) {
  return IsError<MNEXExtensionNotInstalledError>(e);
}

bool IsMNEXExtensionMinRequiredVersionNotInstalledError(const std::exception& e) {
  return IsError<MNEXExtensionMinRequiredVersionNotInstalledError>(e);
}

std::shared_ptr<DatabaseConnectionManager> NewDBConnManager(db::Pgx& pool) {
  return std::make_shared<DBConnManager>(pool);
}

void ValidateMNEXExtensionVersion(const Context& ctx, db::PooledConn& conn) {
  std::string version;
  try {
    conn.QueryRow(ctx, kExtensionVersion).Scan(version);
  } catch (const db::NoRowsError&) {
    // A type of its own lets callers treat a missing extension as a normal state, while a failed
    // query stays an ordinary error.
    throw MNEXExtensionNotInstalledError(conn.Database());
  } catch (...) {
    throw Wrap("failed to query mnex extension version");
  }
  db::inspect::ExtensionVersion installed = db::inspect::NewVersion(version);
  db::inspect::ExtensionVersion required = db::inspect::NewVersion(kMNEXMinRequiredVersion);
  if (installed.Compare(&required) == 1) {
    throw MNEXExtensionMinRequiredVersionNotInstalledError(conn.Database(), version,
                                                           kMNEXMinRequiredVersion);
  }
}

// Looks in the catalogue rather than calling the function, so a missing function gives false and
// not a failed statement. `prokind` "f" admits plain functions only, not procedures or aggregates;
// the arguments are not compared.
bool SupportsMNEXGetErrorLogs(const Context& ctx, db::Querier& conn) {
  db::SelectBuilder::Statement s;
  try {
    s = db::SelectBuilder()
            .Columns({"1"})
            .From("pg_proc p")
            .Join("JOIN pg_namespace n ON n.oid = p.pronamespace")
            .Where("n.nspname = ?", {"mnex"})
            .Where("p.prokind = ?", {"f"})
            .Where("p.proname = ?", {"get_error_logs"})
            .Limit(1)
            .ToSql();
  } catch (...) {
    throw Wrap("failed to build mnex.get_error_logs availability query");
  }
  try {
    int64_t one = 0;
    conn.QueryRow(ctx, s.sql, s.args).Scan(one);
    return true;
  } catch (const db::NoRowsError&) {
    return false;
  } catch (...) {
    throw Wrap("failed to check mnex.get_error_logs availability");
  }
}

}  // namespace sentrel::ai
