// Wiring between the agent and the query-driven metrics exporter.
//
// The agent carries two definition files (embed/exporter_config.yaml, the
// standard set, and embed/analytics_tables_config.yaml, per-table statistics
// of the analytics extension and of ordinary tables). `ReadConfig` reads a
// definition file by name, embedded names first; `ProcessConfigTemplate`
// fills the database-name placeholder; `NewWithDatabase` and `New` build an
// exporter whose definitions come from bytes in memory. `SelectExporterUser`
// chooses a low-privilege login role for the exporter when one exists.
//
// Linking this component installs the exporter's package logger: every
// exporter record becomes a debug event of the agent's logger.
//
// Everything here runs on the caller's thread and shares no mutable state
// (the replaceable probe is swapped by tests only, before any call).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "db/dsn.h"
#include "metrics/sqlexporter/exporter.h"
#include "metrics/sqlexporter/logger.h"
#include "platform/prom/collector.h"

namespace sentrel::metrics::pgexporter {

inline constexpr std::string_view kExporterConfigPath = "embed/exporter_config.yaml";
inline constexpr std::string_view kAnalyticsTablesConfigPath = "embed/analytics_tables_config.yaml";

// Candidate login roles of the exporter, in the order they are tried.
inline constexpr std::string_view metricsExporterRoles[] = {"tqs_metrics_exporter",
                                                            "cnpg_metrics_exporter"};
// How long one candidate role may take to connect and answer.
inline constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Connects once with exactly `config` and pings; returns the failure or null.
using ProbeConnector =
    std::function<std::exception_ptr(const Context& ctx, const db::ConnConfig& config)>;
// The probe in use (by default one connection of its own, pinged and closed).
// Tests replace it before calling SelectExporterUser.
extern ProbeConnector probeConnector;
std::exception_ptr DefaultProbeConnector(const Context& ctx, const db::ConnConfig& config);

// The DSN for the first candidate role that can log in without a password
// (user set, no password, "application_name=<role>" appended), or `base_dsn`
// unchanged. Never fails.
std::string SelectExporterUser(const Context& ctx, const std::string& base_dsn);

// A definition file: embedded when the embedded set holds `path`, else read
// from disk (at most metrics::sqlexporter::kMaxConfigFileBytes). Throws sentrel::Error:
// "read embed: is a directory" for a directory of the embedded set, the file
// error of ReadFileWithin otherwise.
std::string ReadConfig(std::string_view path);

// Replaces every "dbname:{{.DatabaseName}}" by "dbname:" and `database`
// ("omradb" when empty); copies everything else.
std::string ProcessConfigTemplate(std::string_view config, std::string_view database);

// Builds an exporter from `config` (the reader given last, so it overrides
// any in `opts`). The error is NewExporter's, unchanged; the collector is for
// use only when it is null.
struct NewResult {
  std::shared_ptr<platform::prom::Collector> collector;
  std::exception_ptr error;
};
NewResult New(const Context& ctx, const std::string& dsn, std::shared_ptr<std::istream> config,
              std::vector<metrics::sqlexporter::ExporterOpt> opts = {});
NewResult NewWithDatabase(const Context& ctx, const std::string& dsn, std::string_view config,
                          std::string_view database,
                          std::vector<metrics::sqlexporter::ExporterOpt> opts = {});

// The definitions of `config` with the placeholder filled for `database`,
// parsed once for many exporters. Throws sentrel::Error: "fail reading config
// file: larger than ..." and "fail parsing config file: ...", as building an
// exporter from the text would.
metrics::sqlexporter::Queries DefinitionsWithDatabase(std::string_view config,
                                                      std::string_view database);
// Builds an exporter that shares `definitions` (the definitions given last,
// so they override any in `opts`). As New otherwise.
NewResult NewWithDefinitions(const Context& ctx, const std::string& dsn,
                             metrics::sqlexporter::Queries definitions,
                             std::vector<metrics::sqlexporter::ExporterOpt> opts = {});

// One exporter log record.
struct Record {
  metrics::sqlexporter::LogLevel level = metrics::sqlexporter::LogLevel::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Forwards exporter records to the agent's logger, all at debug level: the
// record's attributes become fields, its message the event's message; its
// level is dropped. Stateless.
class pgExporterLoggerAdapter {
 public:
  bool Enabled(metrics::sqlexporter::LogLevel) const { return true; }
  void Handle(const Record& record) const;
  // Attributes and groups given this way are dropped.
  const pgExporterLoggerAdapter& WithAttrs(
      const std::vector<std::pair<std::string, std::string>>&) const {
    return *this;
  }
  const pgExporterLoggerAdapter& WithGroup(std::string_view) const { return *this; }
};

}  // namespace sentrel::metrics::pgexporter
