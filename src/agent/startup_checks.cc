#include "agent/startup_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/inspect/pg_bin_path.h"
#include "db/oracle/safe_driver.h"
#include "log/log.h"
#include "metrics/onprem/provider.h"

namespace sentrel::agent {

namespace {

// Databases checked at once: enough that slow ones do not hold up the
// others, few enough not to flood a shared server with logins.
constexpr size_t kParallelChecks = 8;

constexpr std::string_view kCheckApplicationName = "sentrel-agent";

DSNCheckResult CheckOne(const Context& ctx, const config::OnPremDB& db, Duration timeout,
                        db::oracle::SafeOracleDriver& oracle_driver,
                        const std::string& oracle_odbc_driver) {
  DSNCheckResult r;
  r.resource_id = db.config.resource_id;
  r.masked_dsn = db::MaskDSN(db.config.dsn);
  db::DatabaseType type;
  try {
    type = db::SchemeFromDSN(db.config.dsn);
  } catch (const std::exception& e) {
    r.detail = e.what();
    return r;
  }
  try {
    if (type == db::DatabaseType::kOracle) {
      // Opened and pinged, then closed with the handle.
      oracle_driver.InitializeConnection(db.config.dsn, oracle_odbc_driver);
    } else {
      CancelableContext bounded = WithTimeout(ctx, timeout);
      std::unique_ptr<db::Pgx> pool = db::Connect(bounded, db.config.dsn, kCheckApplicationName);
      pool->Close();
    }
    r.status = DSNCheckResult::kOk;
  } catch (const std::exception& e) {
    r.detail = e.what();
  }
  return r;
}

}  // namespace

const PgBinPathValidator& ClientToolsValidator() {
  class Validator : public PgBinPathValidator {
   public:
    void ValidatePgBinPath(const std::string& path) const override {
      db::inspect::ValidatePgBinPath(path);
    }
  };
  static const Validator validator;
  return validator;
}

void ValidateDBConfig(const config::DBConfig& db, const PgBinPathValidator& validator) {
  if (db.pg_bin_path.empty()) return;
  std::string id = Quote(db.resource_id);
  db::DatabaseType type;
  try {
    type = db::SchemeFromDSN(db.dsn);
  } catch (const std::exception&) {
    throw Wrap(fmt::format("resource_id {}", id));
  }
  if (type != db::DatabaseType::kPostgreSQL) {
    log::Warn()
        .Str(log::kResourceID, db.resource_id)
        .Str("dsn_scheme", db::DatabaseTypeName(type))
        .Msg("pg_bin_path is set on a non-PostgreSQL DSN and will be ignored");
    return;
  }
  try {
    validator.ValidatePgBinPath(db.pg_bin_path);
  } catch (const std::exception&) {
    throw Wrap(fmt::format("resource_id {}: invalid pg_bin_path", id));
  }
}

void ValidateDatabases(const config::OnPremConfiguration& onprem,
                       const PgBinPathValidator& validator) {
  for (const config::OnPremDB& db : onprem.AllDatabases()) {
    try {
      ValidateDBConfig(db.config, validator);
    } catch (const std::exception&) {
      throw Wrap("invalid pg_bin_path configuration");
    }
  }
}

bool RunsOnPremMetricsCollector(const config::AgentConfiguration& cfg) {
  return cfg.general.metrics.push.enabled &&
         (cfg.agent.sentrel_server.empty() || cfg.agent.RunsProvider("onprem"));
}

void CheckMetricsCollector(const config::AgentConfiguration& cfg) {
  if (RunsOnPremMetricsCollector(cfg)) metrics::onprem::CheckCollectorConfiguration(cfg);
}

std::vector<ConfigurationProblem> ConfigurationProblems(const config::AgentConfiguration& cfg,
                                                        const PgBinPathValidator& validator) {
  std::vector<ConfigurationProblem> out;
  if (!log::ParseLevel(cfg.general.logging.level)) {
    out.push_back({"general.logging.level",
                   fmt::format("unknown level {}", Quote(cfg.general.logging.level))});
  }
  if (cfg.dispatcher.enabled && cfg.dispatcher.location_id.empty()) {
    out.push_back({"dispatcher.location_id", "required when the dispatcher is enabled"});
  }
  try {
    CheckMetricsCollector(cfg);
  } catch (const std::exception& e) {
    out.push_back({std::string(kMetricsCollectorCheck), e.what()});
  }
  try {
    ValidateDatabases(cfg.provider.onprem, validator);
  } catch (const std::exception& e) {
    out.push_back({std::string(kPgBinPathCheck), e.what()});
  }
  return out;
}

std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out, Duration timeout) {
  return CheckDatabasesDSN(ctx, onprem, out, timeout, db::oracle::SafeOracleDriverInstance());
}

std::vector<DSNCheckResult> CheckDatabasesDSN(const Context& ctx,
                                              const config::OnPremConfiguration& onprem,
                                              std::ostream& out, Duration timeout,
                                              db::oracle::SafeOracleDriver& oracle_driver) {
  std::vector<config::OnPremDB> dbs = onprem.AllDatabases();
  std::vector<DSNCheckResult> results(dbs.size());
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    size_t n = std::min(kParallelChecks, dbs.size());
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < dbs.size(); i = next++) {
          results[i] = CheckOne(ctx, dbs[i], timeout, oracle_driver, onprem.oracle_odbc_driver);
        }
      });
    }
  }
  for (const DSNCheckResult& r : results) {
    switch (r.status) {
      case DSNCheckResult::kOk:
        out << fmt::format("database {} ({}): ok\n", Quote(r.resource_id), r.masked_dsn);
        break;
      case DSNCheckResult::kFailed:
        out << fmt::format("database {} ({}): FAILED: {}\n", Quote(r.resource_id), r.masked_dsn,
                           r.detail);
        break;
    }
  }
  out.flush();
  return results;
}

}  // namespace sentrel::agent
