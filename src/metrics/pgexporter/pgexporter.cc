/*
 * Prepares the input of the SQL exporter and creates it. SelectExporterUser picks the DSN,
 * ReadConfig fetches a definition text, and ProcessConfigTemplate puts the database name into it.
 * From there the text either goes to an exporter through NewWithDatabase, or is parsed by
 * DefinitionsWithDatabase and passed on to NewWithDefinitions. The exporter's log records end in
 * the agent's debug log.
 */
#include "metrics/pgexporter/pgexporter.h"

#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "db/connect.h"
#include "log/log.h"
#include "metrics/pgexporter/embedded.h"

namespace sentrel::metrics::pgexporter {

namespace {

// The match is exact, so a placeholder with blanks inside the braces stays in the text as it is.
constexpr std::string_view kPlaceholder = "dbname:{{.DatabaseName}}";
constexpr std::string_view kDefaultDatabase = "omradb";

// The exporter's records go to the agent's logger from the moment this
// component is linked in, before any exporter exists.
const bool kLoggerInstalled = [] {
  metrics::sqlexporter::SetLogger(
      [](metrics::sqlexporter::LogLevel level, std::string_view message) {
        pgExporterLoggerAdapter{}.Handle(Record{level, std::string(message), {}});
      });
  return true;
}();

}  // namespace

// The exception is returned as a value, with null for success, so that the loop in
// SelectExporterUser can log it and go on. A replacement for probeConnector has to keep to this.
std::exception_ptr DefaultProbeConnector(const Context& ctx, const db::ConnConfig& config) {
  try {
    auto conn = db::OpenConn(ctx, config);
    conn.Ping(ctx);
    conn.Release();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

ProbeConnector probeConnector = DefaultProbeConnector;

std::string SelectExporterUser(const Context& ctx, const std::string& base_dsn) {
  db::ConnConfig parsed;
  try {
    parsed = db::ParseConfig(base_dsn);
  } catch (const std::exception& e) {
    log::Debug().Err(e).Msg("pgexporter: cannot parse DSN, keeping original user");
    return base_dsn;
  }
  // The order of the roles is the order of preference: the first one that connects wins.
  for (std::string_view role : metricsExporterRoles) {
    db::ConnConfig candidate = parsed;  // the parsed configuration stays as it is
    candidate.user = std::string(role);
    // The password belongs to the user of the base DSN, so the role is tried without it.
    candidate.password.clear();
    candidate.application_name = std::string(role);
    std::exception_ptr err;
    {
      // Each role gets the full timeout, so the waits for several unreachable ones add up.
      auto probe_ctx = WithTimeout(ctx, kProbeTimeout);
      err = probeConnector(probe_ctx, candidate);
      probe_ctx.Cancel();
    }
    if (!err) {
      log::Info()
          .Str("role", role)
          .Msg("pgexporter: using metrics-exporter role (GHSA-423p-g724-fr39 mitigation)");
      std::string url = db::URLFromConfig(candidate);
      // The parameter joins an existing query string with "&" or starts one with "?". The role is
      // appended unescaped, so role names must be usable in a URL as they are.
      url += url.find('?') != std::string::npos ? "&" : "?";
      url += "application_name=";
      url += role;
      return url;
    }
    log::Debug()
        .Err(err)
        .Str("role", role)
        .Msg(IsError<CanceledError>(err)
                 ? "pgexporter: metrics-exporter probe context ended, trying next candidate"
                 : "pgexporter: metrics-exporter probe failed, trying next candidate");
  }
  log::Debug().Msg("pgexporter: no metrics-exporter role available, using original DSN");
  return base_dsn;
}

std::string ReadConfig(std::string_view path) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == path) return std::string(f.data());
  }
  // A directory of the embedded set is the set's own error, not a reason to
  // look on disk.
  std::string dir(path);
  while (dir.ends_with('/')) dir.pop_back();
  if (!dir.empty()) {
    for (const auto& f : EmbeddedFiles()) {
      // For "embed/" the trailing slash is gone by now, and "embed" matches
      // "embed/exporter_config.yaml" with its slash at index 5. The length is tested before that
      // index is read.
      if (f.path.starts_with(dir) && f.path.size() > dir.size() && f.path[dir.size()] == '/') {
        throw Error(fmt::format("read {}: is a directory", dir));
      }
    }
  }
  return ReadFileWithin(std::string(path), metrics::sqlexporter::kMaxConfigFileBytes);
}

std::string ProcessConfigTemplate(std::string_view config, std::string_view database) {
  std::string replacement = "dbname:";
  replacement += database.empty() ? kDefaultDatabase : database;
  std::string out;
  out.reserve(config.size());
  size_t pos = 0;
  while (true) {
    size_t hit = config.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(config.substr(pos, hit - pos));
    out += replacement;
    // The search resumes after the placeholder in the input, so inserted text is not searched and
    // a database name cannot cause another replacement.
    pos = hit + kPlaceholder.size();
  }
  out.append(config.substr(pos));
  return out;
}

NewResult New(const Context& ctx, const std::string& dsn, std::shared_ptr<std::istream> config,
              std::vector<metrics::sqlexporter::ExporterOpt> opts) {
  (void)kLoggerInstalled;
  opts.push_back(metrics::sqlexporter::WithConfigReader(std::move(config)));
  auto r = metrics::sqlexporter::NewExporter(ctx, dsn, opts);
  // An error reported by NewExporter is passed on in the result and not thrown.
  return {std::move(r.exporter), std::move(r.error)};
}

NewResult NewWithDatabase(const Context& ctx, const std::string& dsn, std::string_view config,
                          std::string_view database,
                          std::vector<metrics::sqlexporter::ExporterOpt> opts) {
  auto reader = std::make_shared<std::istringstream>(ProcessConfigTemplate(config, database));
  return New(ctx, dsn, std::move(reader), std::move(opts));
}

metrics::sqlexporter::Queries DefinitionsWithDatabase(std::string_view config,
                                                      std::string_view database) {
  std::string text = ProcessConfigTemplate(config, database);
  // Measured after the substitution, since the database name changes the length; a text of exactly
  // the limit passes.
  if (text.size() > metrics::sqlexporter::kMaxConfigFileBytes) {
    throw Error(fmt::format("fail reading config file: larger than {} bytes",
                            metrics::sqlexporter::kMaxConfigFileBytes));
  }
  try {
    return metrics::sqlexporter::ParseConfig(text);
  } catch (...) {
    throw Wrap("fail parsing config file");
  }
}

NewResult NewWithDefinitions(const Context& ctx, const std::string& dsn,
                             metrics::sqlexporter::Queries definitions,
                             std::vector<metrics::sqlexporter::ExporterOpt> opts) {
  (void)kLoggerInstalled;
  opts.push_back(metrics::sqlexporter::WithDefinitions(std::move(definitions)));
  auto r = metrics::sqlexporter::NewExporter(ctx, dsn, opts);
  return {std::move(r.exporter), std::move(r.error)};
}

void pgExporterLoggerAdapter::Handle(const Record& record) const {
  auto event = log::Debug();
  // Avoids copying the attributes when debug logging is off. The record's own level is not
  // consulted: whatever it is, the event is a debug one.
  if (!event.enabled()) return;
  for (const auto& [key, value] : record.attrs) event.Str(key, value);
  event.Msg(record.message);
}

}  // namespace sentrel::metrics::pgexporter
