#include "metrics/onprem/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/error.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "db/pool.h"
#include "log/log.h"
#include "metrics/collector/otel_config.h"
#include "metrics/collectoraggregate/aggregator.h"
#include "metrics/onprem/clustermanager/metrics_provider.h"
#include "metrics/onprem/wal_collectors.h"
#include "metrics/pgexporter/pgexporter.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::onprem {
namespace {

namespace prom = platform::prom;

constexpr auto kProviderConnectTimeout = std::chrono::seconds(5);
constexpr auto kNodeInfoStatementTimeout = std::chrono::seconds(5);

constexpr char kLocalNodeName[] = "SELECT node_name FROM omra.local_node_summary LIMIT 1";
constexpr char kLocalNodeInfo[] =
    "SELECT node_group_name, COALESCE(node_kind_name, 'data') FROM omra.node_summary "
    "WHERE node_name = $1";
constexpr char kDataDirectoryAndLogFile[] =
    "SELECT setting, pg_catalog.pg_current_logfile() FROM pg_catalog.pg_settings "
    "where name = 'data_directory';";
constexpr char kLogDirectory[] =
    "SELECT setting FROM pg_catalog.pg_settings where name = 'log_directory';";

// Links a database resource and its cluster to this host's resource id.
// One per process; registered in every internal registry a provider uses.
std::shared_ptr<prom::GaugeVec> HostInfoMetric() {
  static const auto* metric = new std::shared_ptr<prom::GaugeVec>(std::make_shared<prom::GaugeVec>(
      prom::Opts{.ns = "sentrel",
                 .subsystem = "onprem",
                 .name = "host_resource_info",
                 .help = "Info metric to map resource and host resource_ids"},
      std::vector<std::string>{"sentrel_host_resource_id", "sentrel_resource_id",
                               "sentrel_clusterwrapper_name"}));
  return *metric;
}

struct ClusterParams {
  std::string database;  // the distributed-Postgres database; empty for other managers
  std::string group;
  std::string workload_type;
};

struct NodeInfo {
  std::string group;
  std::string kind;
};

std::unique_ptr<db::Pgx> connectToOMRADatabase(const std::string& dsn,
                                               const std::string& database) {
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (...) {
    throw Wrap("failed to parse DSN");
  }
  if (!database.empty() && database != config.database) config.database = database;
  return db::Pool::Create(std::move(config));
}

std::optional<NodeInfo> discoverLocalNodeInfo(const Context& ctx, db::Pgx& pool) {
  std::string node_name;
  try {
    pool.QueryRow(WithTimeout(ctx, kNodeInfoStatementTimeout), kLocalNodeName).Scan(node_name);
  } catch (const std::exception& e) {
    log::Debug().Err(e).Msg("failed to get local node name for node info discovery");
    return std::nullopt;
  }
  NodeInfo info;
  try {
    pool.QueryRow(WithTimeout(ctx, kNodeInfoStatementTimeout), kLocalNodeInfo, {node_name})
        .Scan(info.group, info.kind);
  } catch (const std::exception& e) {
    log::Debug().Err(e).Str("node_name", node_name).Msg("failed to discover local node info");
    return std::nullopt;
  }
  log::Debug()
      .Str("sentrel_group", info.group)
      .Str("node_kind", info.kind)
      .Str("node_name", node_name)
      .Msg("discovered local MVK node info");
  return info;
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

ClusterParams resolveClusterParams(const Context& ctx, const config::ClusterConfig& cluster) {
  ClusterParams p{"", cluster.resource_id, ""};
  if (cluster.manager != "mvk" || !cluster.mvk_cluster) return p;
  p.database = cluster.mvk_cluster->omra_database;
  if (cluster.nodes.empty()) return p;
  std::unique_ptr<db::Pgx> pool;
  try {
    pool = connectToOMRADatabase(cluster.nodes.front().dsn, p.database);
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to connect for MVK node info discovery");
    return p;
  }
  std::optional<NodeInfo> info = discoverLocalNodeInfo(ctx, *pool);
  pool->Close();
  if (info && !info->group.empty()) p.group = info->group;
  if (info && !info->kind.empty()) {
    std::string lower = AsciiLower(info->kind);
    if (lower == "data") {
      p.workload_type = "mvk-node-data";
    } else if (lower == "witness") {
      p.workload_type = "mvk-node-witness";
    } else {
      p.workload_type = info->kind;
    }
  }
  log::Info()
      .Str("cluster_id", cluster.resource_id)
      .Str("sentrel_group", p.group)
      .Str("mvk_workload_type", p.workload_type)
      .Msg("resolved MVK cluster params");
  return p;
}

bool IsPostgresDSN(const std::string& dsn) {
  try {
    return db::SchemeFromDSN(dsn) == db::DatabaseType::kPostgreSQL;
  } catch (...) {
    return false;
  }
}

// The log-file patterns of one node; empty when it is not on this machine.
std::vector<std::string> logFiles(const Context& ctx, const config::DBConfig& node) {
  if (!IsLocal(node.dsn)) {
    log::Warn()
        .Str("resource_id", node.resource_id)
        .Msg("log file collection is only supported for local connections");
    return {};
  }
  log::Info()
      .Str("resource_id", node.resource_id)
      .Str("mode", node.logs.mode)
      .Msg("retrieving log file for database");
  if (node.logs.mode == "file") return node.logs.file.paths;
  return logFilesFromDSN(ctx, node.dsn);
}

// The database a DSN reaches, as libpq picks it: the DSN's `dbname`, else
// libpq's default, which is what PGSERVICE's service file or PGDATABASE
// name, else the user (the DSN's, else libpq's default: the service's,
// PGUSER or the user the process runs as). Empty only when the DSN names a
// service of its own, whose file libpq reads at connect time alone.
class EffectiveDatabase {
 public:
  std::string Of(const db::ConnConfig& dsn) {
    if (!dsn.database.empty()) return dsn.database;
    if (dsn.other_params.contains("service")) return "";
    if (!defaults_) Load();
    if (!defaults_->database.empty()) return defaults_->database;
    return dsn.user.empty() ? defaults_->user : dsn.user;
  }

 private:
  struct Defaults {
    std::string database, user;
  };
  // Once per plan: libpq reads the environment, the service file and the
  // password database for them.
  void Load() {
    std::map<std::string, std::string> d = db::LibpqDefaults();
    defaults_.emplace(Defaults{.database = d["dbname"], .user = d["user"]});
  }
  std::optional<Defaults> defaults_;
};

// What one node's exporter discovers beside its own database.
struct Discovery {
  bool on = true;
  std::set<std::string> elsewhere;  // scraped by other exporters of the server
  // When set, the only database it discovers (its include list is empty).
  std::string only;
};

// Entries of one server share its auto-discovery, so that N entries hold N
// connections rather than N x (N + 1), and every database is scraped once.
// A database that an entry's DSN names is scraped by that entry's exporter
// alone, whatever the others list; one that include lists name, by the
// first entry, in `clusters` order, that lists it (a DSN without a database
// names the one libpq picks for it); the databases no entry
// names are added by one exporter only: that of the server's first entry
// without an include list. A distributed-Postgres node names its cluster's
// replication database too, so that its series carry the node's labels and
// the cluster's database name. Exclude lists apply as ever. Only exporters
// that discover keep the names of the others. One server is what the shared
// reads call one: the connection settings less the database and application
// name, so that logins with other rights never share.
std::map<const config::DBConfig*, Discovery> PlanDiscovery(
    const std::vector<config::ClusterConfig>& clusters) {
  struct Entry {
    const config::DBConfig* node;
    db::ConnConfig server;
    std::string database;
    std::string replication_database;  // of a distributed-Postgres node, else empty
  };
  std::vector<Entry> entries;
  std::map<const config::DBConfig*, Discovery> plan;
  EffectiveDatabase effective;
  for (const config::ClusterConfig& cluster : clusters) {
    const bool mvk = cluster.manager == "mvk" && cluster.mvk_cluster;
    for (const config::DBConfig& node : cluster.nodes) {
      if (!IsPostgresDSN(node.dsn) || node.metrics.disabled) continue;
      plan.try_emplace(&node);
      try {
        db::ConnConfig parsed = db::ParseConfig(node.dsn);
        entries.push_back({&node, parsed.ServerSettings(), effective.Of(parsed),
                           mvk ? cluster.mvk_cluster->omra_database : std::string()});
      } catch (...) {
        // Its exporter meets the DSN's error; it shares nothing.
      }
    }
  }
  auto same_server = [&](size_t i, size_t j) { return entries[i].server == entries[j].server; };
  auto lists = [&](size_t i) { return !entries[i].node->metrics.include_databases.empty(); };
  auto excludes = [&](size_t i, const std::string& db) {
    const auto& ex = entries[i].node->metrics.exclude_databases;
    return std::find(ex.begin(), ex.end(), db) != ex.end();
  };
  // The replication database a node reaches through discovery of its own:
  // the first such node of the server that neither lists nor excludes it.
  std::vector<bool> owner(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& db = entries[i].replication_database;
    owner[i] = !db.empty() && db != entries[i].database && !lists(i) && !excludes(i, db);
    for (size_t j = 0; j < i && owner[i]; ++j) {
      if (owner[j] && same_server(i, j) && entries[j].replication_database == db) owner[i] = false;
    }
  }
  auto listed_by = [&](size_t j, const std::string& db) {
    const auto& listed = entries[j].node->metrics.include_databases;
    return std::find(listed.begin(), listed.end(), db) != listed.end();
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    Discovery& mine = plan[entries[i].node];
    if (lists(i)) {
      // What another entry's DSN names is that entry's, and so is a
      // replication database its node reaches; a database that two lists
      // name is the first's.
      for (size_t j = 0; j < entries.size(); ++j) {
        if (j == i || !same_server(i, j)) continue;
        if (!entries[j].database.empty()) mine.elsewhere.insert(entries[j].database);
        if (owner[j]) mine.elsewhere.insert(entries[j].replication_database);
        if (j > i || !lists(j)) continue;
        for (const std::string& db : entries[i].node->metrics.include_databases) {
          if (listed_by(j, db)) mine.elsewhere.insert(db);
        }
      }
      continue;
    }
    for (size_t j = 0; j < i && mine.on; ++j) {
      if (!lists(j) && same_server(i, j)) mine.on = false;  // j discovers for the server
    }
    if (!mine.on) {
      if (owner[i]) mine = Discovery{.on = true, .only = entries[i].replication_database};
      continue;
    }
    for (size_t j = 0; j < entries.size(); ++j) {
      if (j == i || !same_server(i, j)) continue;
      if (!entries[j].database.empty()) mine.elsewhere.insert(entries[j].database);
      if (owner[j]) mine.elsewhere.insert(entries[j].replication_database);
      const auto& listed = entries[j].node->metrics.include_databases;
      mine.elsewhere.insert(listed.begin(), listed.end());
    }
  }
  return plan;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

std::string ConstLabels(const std::string& resource_id, const std::string& cluster_id,
                        const std::string& project_id, const std::string& group,
                        const std::string& workload_type) {
  std::string text = fmt::format(
      "sentrel_resource_id={},sentrel_clusterwrapper_name={},sentrel_project_id={},"
      "sentrel_group={}",
      resource_id, cluster_id, project_id, group);
  if (!workload_type.empty()) text += ",mvk_workload_type=" + workload_type;
  return text;
}

std::vector<std::string> logFilesFromDSN(const Context& ctx, const std::string& dsn) {
  std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "sentrel agent log file fetcher");
  struct Closer {
    db::Pgx* pool;
    ~Closer() { pool->Close(); }
  } closer{pool.get()};
  std::optional<std::string> data_dir, log_file, log_dir;
  pool->QueryRow(ctx, kDataDirectoryAndLogFile).Scan(data_dir, log_file);
  std::exception_ptr dir_error;
  try {
    pool->QueryRow(ctx, kLogDirectory).Scan(log_dir);
  } catch (...) {
    dir_error = std::current_exception();
  }
  if (!data_dir || !log_file || !log_dir) throw Error("failed to determine log file");
  if (dir_error) std::rethrow_exception(dir_error);

  namespace fs = std::filesystem;
  fs::path directory = *log_dir, current = *log_file;
  if (!log_dir->starts_with('/')) {
    directory = fs::path(*data_dir) / *log_dir;
    current = fs::path(*data_dir) / *log_file;
  }
  std::FILE* f = std::fopen(current.c_str(), "rb");
  if (f == nullptr) {
    throw Error(fmt::format("unable to access log file: open {}: {}", current.string(),
                            std::strerror(errno)));
  }
  char byte;
  size_t n = std::fread(&byte, 1, 1, f);
  bool failed = n == 0 && std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) {
    throw Error(
        fmt::format("unable to read log file: read {}: {}", current.string(), std::strerror(err)));
  }
  return {(directory / "*.log").string(), (directory / "*.csv").string(),
          (directory / "*.json").string()};
}

namespace {

// The collector's options that follow from the configuration alone: the
// scrape of the internal push-metrics registry and the host's metrics. The
// databases' log files come on top.
std::vector<metrics::collector::OTELConfOption> SettingsCollectorOptions(
    const config::AgentConfiguration& cfg) {
  const auto& push = cfg.general.metrics.push;
  metrics::collector::PrometheusSimpleConfig internal;
  internal.endpoint = fmt::format("localhost:{}", push.port);
  internal.metrics_path = push.path;
  internal.collection_interval = std::chrono::seconds(60);
  internal.tls.insecure = true;
  return {metrics::collector::WithPrometheusSimpleReceiver(std::move(internal)),
          metrics::collector::WithHostMetrics(!cfg.provider.onprem.host.metrics.disabled)};
}

}  // namespace

Provider::Provider(std::unique_ptr<metrics::collector::OTELCollector> collector)
    : collector_(std::move(collector)) {}

Provider::~Provider() {
  run_ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void Provider::Start(const Context& ctx) {
  collector_->DryRun();
  run_ctx_ = WithCancel(ctx);
  thread_ = std::jthread([this] {
    try {
      collector_->Run(run_ctx_);
    } catch (const std::exception& e) {
      log::Fatal().Err(e).Msg("failed to start metrics collector");
    }
  });
}

std::unique_ptr<Provider> New(const Context& ctx, const config::AgentConfiguration& cfg,
                              prom::Registerer& registry) {
  const auto& push = cfg.general.metrics.push;
  const auto& onprem = cfg.provider.onprem;
  const std::string& project_id = cfg.agent.project_id;
  std::vector<std::shared_ptr<prom::Collector>> collectors;
  std::vector<metrics::collector::OTELConfOption> file_loggers;
  std::string exporter_config;
  // One parsed set per distinct database placeholder, shared by the exporters.
  std::map<std::string, metrics::sqlexporter::Queries> definitions;
  if (push.enabled) {
    try {
      exporter_config = pgexporter::ReadConfig(pgexporter::kExporterConfigPath);
    } catch (...) {
      // Without definitions the exporters report their own metrics only.
    }
  }

  const std::vector<config::ClusterConfig> clusters = onprem.AllClusters();
  std::map<const config::DBConfig*, Discovery> discovery;
  if (push.enabled) discovery = PlanDiscovery(clusters);

  for (const config::ClusterConfig& cluster : clusters) {
    try {
      if (auto c =
              clustermanager::NewMetricsProvider(ctx, cluster.resource_id, project_id, cluster)) {
        collectors.push_back(std::move(c));
      }
    } catch (const std::exception& e) {
      log::Warn().Err(e).Msg("failed to create cluster manager metrics provider");
    }
    ClusterParams params = resolveClusterParams(ctx, cluster);

    for (const config::DBConfig& node : cluster.nodes) {
      if (!IsPostgresDSN(node.dsn)) continue;

      if (push.include_logs && !node.logs.disabled) {
        std::vector<std::string> patterns;
        try {
          patterns = logFiles(ctx, node);
        } catch (const std::exception& e) {
          log::Warn().Err(e).Str("resource_id", node.resource_id).Msg("failed to get log file");
        }
        if (patterns.empty()) {
          log::Info()
              .Str("resource_id", node.resource_id)
              .Msg("no log file defined for this database, skipping");
        } else {
          log::Info()
              .Str("resource_id", node.resource_id)
              .Str("cluster_id", cluster.resource_id)
              .Strs("log_files", patterns)
              .Msg("adding file logger to configuration");
          metrics::collector::FileLogReceiver receiver;
          receiver.include = patterns;
          receiver.resource = {{"sentrel_resource_id", node.resource_id},
                               {"sentrel_clusterwrapper_name", cluster.resource_id}};
          receiver.include_file_name = false;
          file_loggers.push_back(
              metrics::collector::WithFileLogger(std::move(receiver), node.resource_id));
        }
      }

      if (!push.enabled || node.metrics.disabled) continue;
      if (!node.disable_host_association) {
        log::Debug()
            .Str("host_resource_id", onprem.host.resource_id)
            .Str("cluster_id", cluster.resource_id)
            .Str("resource_id", node.resource_id)
            .Msg("adding host info metric");
        HostInfoMetric()
            ->WithLabelValues({onprem.host.resource_id, node.resource_id, cluster.resource_id})
            ->Set(1);
      }
      log::Info()
          .Str("resource_id", node.resource_id)
          .Str("cluster_id", cluster.resource_id)
          .Msg("starting pg_exporter");
      std::string labels = ConstLabels(node.resource_id, cluster.resource_id, project_id,
                                       params.group, params.workload_type);
      const Discovery& shared = discovery[&node];
      pgexporter::NewResult built;
      try {
        auto defs = definitions.find(params.database);
        if (defs == definitions.end()) {
          defs = definitions
                     .emplace(params.database,
                              pgexporter::DefinitionsWithDatabase(exporter_config, params.database))
                     .first;
        }
        built = pgexporter::NewWithDefinitions(
            ctx, node.dsn, defs->second,
            {metrics::sqlexporter::WithConstLabels(labels),
             metrics::sqlexporter::WithCacheDisabled(false),
             metrics::sqlexporter::WithIntroDisabled(false),
             metrics::sqlexporter::WithFailFast(true),
             metrics::sqlexporter::WithNamespace("sentrel"),
             metrics::sqlexporter::WithExcludeDatabase(JoinComma(node.metrics.exclude_databases)),
             metrics::sqlexporter::WithIncludeDatabase(
                 shared.only.empty() ? JoinComma(node.metrics.include_databases) : shared.only),
             metrics::sqlexporter::WithAutoDiscovery(shared.on),
             metrics::sqlexporter::WithScrapedElsewhere(shared.elsewhere),
             metrics::sqlexporter::WithConnectTimeout(
                 static_cast<int>(std::chrono::milliseconds(kProviderConnectTimeout).count()))});
      } catch (...) {
        throw Wrap(fmt::format("failed to create the exporter of {}", node.resource_id));
      }
      if (!built.collector) {
        std::rethrow_exception(built.error);
      }
      if (built.error) {
        // The exporter checks the database again at every scrape and plans
        // its collectors once it answers; the node is reported from then on.
        try {
          std::rethrow_exception(built.error);
        } catch (const std::exception& e) {
          log::Error()
              .Err(e)
              .Str("resource_id", node.resource_id)
              .Str("cluster_id", cluster.resource_id)
              .Msg("database does not answer yet, its exporter keeps trying");
        }
      }
      collectors.push_back(std::move(built.collector));
      auto on_host = WalCollectors(WithTimeout(ctx, kProviderConnectTimeout), node.dsn,
                                   cluster.resource_id, node.resource_id, project_id);
      for (auto& c : on_host) collectors.push_back(std::move(c));
    }
  }

  auto aggregate = std::make_shared<collectoraggregate::Aggregator>(std::move(collectors));
  try {
    registry.Register(HostInfoMetric());
  } catch (const prom::AlreadyRegisteredError&) {
    // A provider of this process registered it already.
  }
  registry.Register(aggregate);

  std::vector<metrics::collector::OTELConfOption> options = std::move(file_loggers);
  for (auto& o : SettingsCollectorOptions(cfg)) options.push_back(std::move(o));
  return std::make_unique<Provider>(metrics::collector::NewOTELCollector(options, cfg));
}

void CheckCollectorConfiguration(const config::AgentConfiguration& cfg) {
  metrics::collector::CheckOTELConfig(SettingsCollectorOptions(cfg), cfg);
}

}  // namespace sentrel::metrics::onprem
