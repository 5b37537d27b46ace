/*
 * Builds one usage report covering the PostgreSQL databases of an agent. The DSNs come from the
 * provider configuration, and the machine's figures are read once and copied into each instance.
 * Databases are visited one after another; one that has a bad DSN, refuses the connection or fails
 * the version query is logged and left out, so the others still get reported.
 */
#include "usage/collector.h"

#include <set>

#include "base/text.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/inspect/version.h"
#include "log/log.h"

namespace sentrel::usage {

namespace {

constexpr std::string_view kApplicationName = "sentrel-agent-usage";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// On-premises databases come first, then the sidecar's, which needs both a DSN and a resource id.
// Duplicates are kept.
std::vector<std::string> CollectDSNs(const config::ProviderConfiguration& provider) {
  std::vector<std::string> dsns;
  for (const auto& db : provider.onprem.AllDatabases()) {
    if (db.config.dsn.empty()) {
      log::Warn().Str("resource_id", db.config.resource_id).Msg("database DSN is empty, skipping");
      continue;
    }
    dsns.push_back(db.config.dsn);
  }
  const auto& container = provider.sidecar.container;
  if (!container.local_dsn.empty() && !container.resource_id.empty()) {
    dsns.push_back(container.local_dsn);
  }
  return dsns;
}

std::vector<submitter::Volume> CollectVolumes(const platform::host::Host& host) {
  std::vector<submitter::Volume> volumes;
  // Devices already counted: one mounted at two places yields a single volume.
  std::set<std::string> taken;
  for (const auto& p : host.Partitions()) {
    bool rw = false;
    for (const auto& o : p.options) rw = rw || o == "rw";
    if (!rw || taken.count(p.device)) continue;
    uint64_t total = 0;
    try {
      total = host.DiskTotal(p.mount_point);
    } catch (const std::exception& e) {
      log::Warn()
          .Err(e)
          .Str("mount_point", p.mount_point)
          .Msg("could not get disk size for mountpoint");
      continue;
    }
    if (total < kMinVolumeBytes) continue;
    // Marked only after the size check, so a device whose first mount could not be read or was too
    // small can still count through a later one.
    taken.insert(p.device);
    volumes.push_back({p.device, total});
  }
  return volumes;
}

std::unique_ptr<submitter::Usager> PostgresqlCollector::Collect(const Context& ctx) {
  // These host reads sit outside any try: an exception here ends the whole collection.
  platform::host::HostInfo info = host_.Info();
  uint64_t memory = host_.TotalMemory();
  std::vector<submitter::Volume> volumes = CollectVolumes(host_);
  uint64_t cores = host_.PhysicalCores();

  auto usage = std::make_unique<submitter::AgentUsage>();
  usage->timestamp = FormatRFC3339Nano(clock_.SystemNow());
  for (const auto& dsn : dsns_) {
    // Outside the try blocks, so a context that has ended stops the loop instead of being logged
    // as one more skipped database.
    ctx.ThrowIfDone();
    try {
      // Thrown into the catch just below, so a DSN of another scheme is skipped the same way as
      // one that fails to parse.
      if (db::SchemeFromDSN(dsn) != db::DatabaseType::kPostgreSQL) throw Error("not postgresql");
    } catch (const std::exception& e) {
      log::Warn()
          .Err(e)
          .Str("DSN", db::MaskDSN(dsn))
          .Msg("skipping invalid postgresql dsn, not included in PG usage");
      continue;
    }
    // A single deadline spans both connecting and the query, and each database gets a fresh one.
    CancelableContext db_ctx = WithTimeout(ctx, kPerDatabaseDeadline);
    std::unique_ptr<db::Pgx> pool;
    try {
      pool = db::Connect(db_ctx, dsn, kApplicationName);
    } catch (const std::exception& e) {
      log::Warn().Err(e).Msg("could not connect to database, not included in PG usage");
      continue;
    }
    db::ConnConfig cfg = pool->Config();
    log::Info()
        .Str("host", cfg.hosts.empty() ? "" : cfg.hosts.front().host)
        .Str("port", cfg.hosts.empty() ? "" : cfg.hosts.front().port)
        .Str("database", cfg.database)
        .Msg("collecting telemetry from instance");
    std::string banner;
    try {
      pool->QueryRow(db_ctx, "SELECT version()").Scan(banner);
    } catch (const std::exception& e) {
      pool->Close();
      log::Warn().Err(e).Msg("could not get telemetry for database");
      continue;
    }
    pool->Close();
    submitter::Instance instance;
    instance.machine_id = info.host_id;
    instance.platform = info.platform;
    instance.platform_version = info.platform_version;
    // Thousandths of a physical core: 8 cores give 8000.
    instance.cpu = cores * 1000;
    instance.memory = memory;
    instance.volumes = volumes;
    instance.pg_flavor = Lower(db::inspect::Flavor(banner));
    instance.pg_version = db::inspect::SemVer(banner);
    usage->instances.push_back(std::move(instance));
  }
  // Null, not an empty report, when no database could be read; callers must check for it.
  if (usage->instances.empty()) return nullptr;
  return usage;
}

std::unique_ptr<PostgresqlCollector> NewPostgresqlCollector(std::vector<std::string> dsns,
                                                            const platform::host::Host& host) {
  return std::make_unique<PostgresqlCollector>(std::move(dsns), host);
}

}  // namespace sentrel::usage
