/*
 * Turns the replication extension's views into gauges, through a pool that NewCollector opens and
 * hands over to MvkCollector. NewCollector settles what stays fixed for the collector's life: the
 * database, the local node's name, its group and the raft group. Collect then takes the mutex,
 * clears the labelled gauges, runs its steps one after another to refill them and sends the result
 * before it lets go. Step holds back a step's failure, so no step may rely on what an earlier one
 * has read.
 */
#include "metrics/onprem/clustermanager/mvk/mvk_collector.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "base/error.h"
#include "config/configuration.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "db/pool.h"
#include "log/log.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::onprem::clustermanager::mvk {
namespace {

namespace prom = platform::prom;

constexpr std::string_view kLocalNode = "SELECT node_name FROM omra.local_node_summary LIMIT 1";
constexpr std::string_view kLocalGroup =
    "SELECT node_group_name FROM omra.node_summary WHERE node_name = $1";
constexpr std::string_view kTopGroup =
    "SELECT node_group_name FROM omra.node_group_summary WHERE parent_group_name IS NULL LIMIT 1";
constexpr std::string_view kVersion =
    "SELECT extversion FROM pg_catalog.pg_extension WHERE extname='omra'";
// The columns come in the order in which the node step scans them. Of these, just the kind has a
// substitute for NULL; a NULL peer state fails the Scan and with it the whole step.
constexpr std::string_view kNodes =
    "SELECT node_name, peer_state_name, peer_target_state_name, node_group_name, "
    "COALESCE(node_kind_name, 'data') FROM omra.node_summary ORDER BY node_name";
constexpr std::string_view kRaft =
    "SELECT COALESCE(status, ''), COALESCE(message, '') FROM omra.monitor_group_raft($1)";
constexpr std::string_view kVersionNum = "SELECT omra.omra_version_num()";
constexpr std::string_view kWriteLeads =
    "SELECT node_group_name, COALESCE(write_lead, '') FROM omra.node_group_routing_summary";
// Physical slots are left out. A logical slot with no target and no lag values still gets its
// series, with peer_name "" and both lags 0.
constexpr std::string_view kSlots =
    "SELECT slot_name, COALESCE(target_name, '') AS peer_name, COALESCE(sent_lag_bytes, 0), "
    "COALESCE(replay_lag_bytes, 0) FROM omra.node_slots WHERE slot_type = 'logical'";

// Write leads are reported from this extension version number on.
constexpr int64_t kWriteLeadVersion = 50500;

class MvkCollector : public prom::Collector {
 public:
  // The gauges' initialisers call Opts, which reads group_name_, project_id_ and cluster_id_.
  // Members are initialised in the order of their declaration, so those texts must stay declared
  // above the gauges.
  MvkCollector(std::unique_ptr<db::Pgx> pool, std::string group, std::string raft_group,
               const std::string& cluster_id, const std::string& project_id, std::string local_node,
               Duration timeout)
      : pool_(std::move(pool)),
        group_name_(std::move(group)),
        raft_group_name_(std::move(raft_group)),
        cluster_id_(cluster_id),
        project_id_(project_id),
        local_node_(std::move(local_node)),
        timeout_(timeout),
        cluster_info_(
            Opts("mvk_cluster_info", "Cluster information for a MVK managed cluster", true),
            {"omra_version", "local_node"}),
        node_count_(
            Opts("mvk_cluster_node_count", "Total number of nodes in the MVK cluster", true)),
        raft_status_(Opts("mvk_raft_status", "Raft consensus status (1=OK, 0=ERROR)", true),
                     {"status", "message"}),
        node_info_(Opts("mvk_node_info", "Node information for a MVK cluster", false),
                   {"node_name", "node_group_name", "node_kind", "peer_state", "target_state"}),
        slot_lag_(
            Opts("mvk_node_slot_lag_bytes", "Replication slot lag in bytes for MVK nodes", false),
            {"slot_name", "peer_name"}),
        replay_lag_(Opts("mvk_node_replay_lag_bytes", "Replay lag in bytes for MVK nodes", false),
                    {"slot_name", "peer_name"}),
        write_lead_(Opts("mvk_write_lead_info", "Write lead information (1=is_write_lead)", false),
                    {"node_group_name", "write_lead_name"}),
        version_info_(Opts("mvk_omra_version_info", "OMRA version information", true),
                      {"version", "major", "minor", "patch"}) {}

  // The pool came over with construction, so it is closed here; NewCollector closes it itself when
  // a required query fails before that.
  ~MvkCollector() override { pool_->Close(); }

  void Describe(const prom::DescSink& out) override {
    cluster_info_.Describe(out);
    node_count_.Describe(out);
    raft_status_.Describe(out);
    node_info_.Describe(out);
    slot_lag_.Describe(out);
    replay_lag_.Describe(out);
    write_lead_.Describe(out);
    version_info_.Describe(out);
  }

  void Collect(const prom::MetricSink& out) override {
    // Held until the last gauge is sent, queries included. With the default limit of 5 s, five
    // steps that all time out add up to about 25 s, for which another scrape waits here.
    std::lock_guard lock(mu_);
    // Clearing drops label sets that no longer hold, such as a removed node or the previous raft
    // status; without it the old and the new series would be sent side by side. node_count_ is
    // left out, which is how its last value survives.
    cluster_info_.Reset();
    raft_status_.Reset();
    node_info_.Reset();
    slot_lag_.Reset();
    replay_lag_.Reset();
    write_lead_.Reset();
    version_info_.Reset();

    Step("failed to get OMRA version", [&](const Context& ctx) {
      std::string version;
      pool_->QueryRow(ctx, kVersion).Scan(version);
      cluster_info_.WithLabelValues({version, local_node_})->Set(1);
      // VersionParts gives exactly three parts for any text, so the fixed indices below hold.
      auto parts = VersionParts(version);
      version_info_.WithLabelValues({version, parts[0], parts[1], parts[2]})->Set(1);
    });
    Step("failed to get node summaries", [&](const Context& ctx) {
      struct Node {
        std::string name, peer_state, target_state, group, kind;
      };
      std::vector<Node> nodes;
      db::Rows rows = pool_->Query(ctx, kNodes);
      while (rows.Next()) {
        Node n;
        rows.Scan(n.name, n.peer_state, n.target_state, n.group, n.kind);
        nodes.push_back(std::move(n));
      }
      // Set after the loop, so an error at a later row leaves the old count in place instead of
      // counting the rows read so far.
      node_count_.Set(static_cast<double>(nodes.size()));
      for (const auto& n : nodes) {
        // Values are matched to labels by position. The constructor lists group and kind before
        // the two states, unlike the query.
        node_info_.WithLabelValues({n.name, n.group, n.kind, n.peer_state, n.target_state})->Set(1);
      }
    });
    Step("failed to get raft status", [&](const Context& ctx) {
      // NewCollector puts the local group in when there is no top-level one, so this is reached
      // only when the name it read was itself an empty text.
      if (raft_group_name_.empty()) throw Error("no raft group name configured");
      std::string status, message;
      pool_->QueryRow(ctx, kRaft, {raft_group_name_}).Scan(status, message);
      std::string upper = status;
      // The cast is needed because toupper is undefined for negative values other than EOF, which
      // a char outside ASCII may have. Only the copy is changed: a status "ok" keeps that label
      // and is reported with value 1.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      raft_status_.WithLabelValues({status, message})->Set(upper == "OK" ? 1 : 0);
    });
    Step("failed to get write leads", [&](const Context& ctx) {
      std::string text;
      pool_->QueryRow(ctx, kVersionNum).Scan(text);
      int64_t num = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), num);
      // The whole text must be a number: "50500" passes, while "50500x" stops at the x, short of
      // the end, and an empty text sets ec.
      if (ec != std::errc() || end != text.data() + text.size()) {
        throw Error(fmt::format("invalid version number {}", text));
      }
      // An older extension is no failure: 50499 returns here, with no series and no log entry, and
      // 50500 goes on. The next query uses the same ctx, so both statements share this step's time
      // limit.
      if (num < kWriteLeadVersion) return;
      std::vector<std::pair<std::string, std::string>> leads;
      db::Rows rows = pool_->Query(ctx, kWriteLeads);
      while (rows.Next()) {
        std::string group, lead;
        rows.Scan(group, lead);
        leads.emplace_back(std::move(group), std::move(lead));
      }
      for (const auto& [group, lead] : leads) write_lead_.WithLabelValues({group, lead})->Set(1);
    });
    Step("failed to get slot metrics", [&](const Context& ctx) {
      struct Slot {
        std::string name, peer;
        int64_t sent = 0, replay = 0;
      };
      std::vector<Slot> slots;
      // Covers the reading of the rows as well as Query, so the missing view is recognised
      // whichever call reports it.
      try {
        db::Rows rows = pool_->Query(ctx, kSlots);
        while (rows.Next()) {
          Slot s;
          rows.Scan(s.name, s.peer, s.sent, s.replay);
          slots.push_back(std::move(s));
        }
      } catch (const std::exception& e) {
        // Extension versions without the view.
        const auto* pg = FindError<db::PgError>(e);
        // 42P01 is PostgreSQL's code for an undefined table, which it also gives for a missing
        // view. Other errors go on to Step, which logs them.
        if (pg != nullptr && pg->code() == "42P01") return;
        throw;
      }
      for (const auto& s : slots) {
        // A double holds byte counts exactly up to 2^53, about 9 petabytes.
        slot_lag_.WithLabelValues({s.name, s.peer})->Set(static_cast<double>(s.sent));
        replay_lag_.WithLabelValues({s.name, s.peer})->Set(static_cast<double>(s.replay));
      }
    });

    cluster_info_.Collect(out);
    node_count_.Collect(out);
    raft_status_.Collect(out);
    node_info_.Collect(out);
    slot_lag_.Collect(out);
    replay_lag_.Collect(out);
    write_lead_.Collect(out);
    version_info_.Collect(out);
  }

 private:
  // Labels shared by the series of one gauge. The resource id is the cluster's, so the constructor
  // asks for it on the gauges that describe the cluster as a whole and not on those for nodes,
  // slots and write leads.
  prom::Opts Opts(const char* name, const char* help, bool with_resource_id) const {
    prom::Labels labels{{"sentrel_group", group_name_},
                        {"sentrel_project_id", project_id_},
                        {"sentrel_clusterwrapper_name", cluster_id_}};
    if (with_resource_id) labels["sentrel_resource_id"] = cluster_id_;
    return prom::Opts{.ns = "sentrel",
                      .subsystem = "clustermanager",
                      .name = name,
                      .help = help,
                      .const_labels = std::move(labels)};
  }

  // Runs one step under its own time limit; a failure is logged and ends
  // only that step.
  template <typename F>
  void Step(const char* failure, F&& fn) {
    try {
      // The context starts afresh from Background, so a step that uses up its limit takes no time
      // from the next one.
      auto ctx = WithTimeout(Context::Background(), timeout_);
      fn(ctx);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg(failure);
    }
  }

  std::unique_ptr<db::Pgx> pool_;
  const std::string group_name_;
  const std::string raft_group_name_;
  const std::string cluster_id_;
  const std::string project_id_;
  const std::string local_node_;
  const Duration timeout_;
  std::mutex mu_;  // one scrape clears, refills and sends at a time
  prom::GaugeVec cluster_info_;
  prom::Gauge node_count_;
  prom::GaugeVec raft_status_;
  prom::GaugeVec node_info_;
  prom::GaugeVec slot_lag_;
  prom::GaugeVec replay_lag_;
  prom::GaugeVec write_lead_;
  prom::GaugeVec version_info_;
};

}  // namespace

std::vector<std::string> VersionParts(std::string_view version) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dot = version.find('.', start);
    // At the last part dot is npos, and substr takes that as a length reaching to the end.
    parts.emplace_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.emplace_back("0");
  parts.resize(3);
  return parts;
}

std::unique_ptr<prom::Collector> NewCollector(const Context& ctx, const std::string& cluster_id,
                                              const std::string& project_id,
                                              const config::ClusterConfig& cluster,
                                              Options options) {
  if (cluster.nodes.size() != 1) {
    throw Error(fmt::format("MVK clusters must have exactly one defined local node, found {}",
                            cluster.nodes.size()));
  }
  const std::string& dsn = cluster.nodes.front().dsn;
  if (dsn.empty()) throw Error("MVK node DSN is required");
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (...) {
    throw Wrap("failed to parse DSN");
  }
  // The views are read in the extension's database, which need not be the DSN's. An absent or
  // empty omra_database leaves the DSN's choice as it is.
  if (cluster.mvk_cluster && !cluster.mvk_cluster->omra_database.empty() &&
      cluster.mvk_cluster->omra_database != config.database) {
    config.database = cluster.mvk_cluster->omra_database;
  }
  std::unique_ptr<db::Pgx> pool;
  try {
    pool = db::Pool::Create(config);
  } catch (...) {
    throw Wrap("failed to connect to MVK node");
  }

  // Each call makes a new limit below the caller's ctx, so the three statements do not share one.
  // Scrapes start from Background instead, as they outlive this call.
  auto bounded = [&] { return WithTimeout(ctx, options.statement_timeout); };
  std::string local_node, group, raft_group;
  try {
    pool->QueryRow(bounded(), kLocalNode).Scan(local_node);
  } catch (...) {
    // Taken before Close, so that Wrap is given the query's own failure as the cause.
    auto cause = std::current_exception();
    pool->Close();
    throw Wrap("failed to get local node name", cause);
  }
  try {
    pool->QueryRow(bounded(), kLocalGroup, {local_node}).Scan(group);
  } catch (...) {
    auto cause = std::current_exception();
    pool->Close();
    throw Wrap("failed to discover local group name", cause);
  }
  try {
    // Unlike the two queries above, this one may fail: the pool stays open and the local group's
    // consensus is reported instead.
    pool->QueryRow(bounded(), kTopGroup).Scan(raft_group);
  } catch (const std::exception& e) {
    log::Debug()
        .Err(e)
        .Str("fallback_group", group)
        .Msg("failed to discover top-level group for raft status, using local group");
    raft_group = group;
  }
  log::Info()
      .Str("sentrel_group", group)
      .Str("raft_group_name", raft_group)
      .Str("cluster_resource_id", cluster_id)
      .Str("local_node", local_node)
      .Msg("creating MVK metrics collector");
  return std::make_unique<MvkCollector>(std::move(pool), group, raft_group, cluster_id, project_id,
                                        local_node, options.statement_timeout);
}

}  // namespace sentrel::metrics::onprem::clustermanager::mvk
