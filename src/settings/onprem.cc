#include "settings/onprem.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/bounded_round.h"
#include "base/error.h"
#include "db/dsn.h"
#include "log/log.h"
#include "settings/fetcher.h"

namespace sentrel::settings {

namespace {

class OnpremProvider final : public Provider {
 public:
  explicit OnpremProvider(std::vector<WorkerSpec> specs) : specs_(std::move(specs)) {}

  std::string ID() const override { return std::string(kOnpremProviderID); }

  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override {
    auto out = std::make_shared<workpool::ItemChannel>(0);
    if (!threads_) threads_ = std::make_unique<PollThreads>();
    // Every worker is made first, so that a worker that cannot be made ends
    // start-up before any database is opened.
    std::vector<std::unique_ptr<SettingsPoller>> made;
    for (const WorkerSpec& spec : specs_) {
      const Identity& id = spec.identity;
      log::Info()
          .Str(log::kProjectID, id.project_id)
          .Str(log::kClusterID, id.cluster_id)
          .Str("group_id", id.group_id)
          .Str("node_id", id.node_id)
          .Str("cluster_type", id.cluster_type)
          .Msg("starting settings collection worker");
      made.push_back(std::make_unique<SettingsPoller>(
          SettingsPoller::Kind::kWorker, id, spec.intervals,
          std::make_unique<PgSettingsFetcher>(id, spec.dsn), *threads_));
    }
    // The databases are opened several at once (each open is a login), and
    // the workers start in order as their databases are open.
    BoundedRound opens(
        ctx, made.size(), kOpenConcurrency,
        [&made](const Context& ctx, size_t i) { made[i]->Open(ctx); },
        [](const std::exception& e) {
          log::Warn().Str("error", e.what()).Msg("failed to start a settings worker's open thread");
        });
    for (size_t i = 0; i < made.size(); ++i) {
      // Workers started before a failing one keep running.
      if (std::exception_ptr error = opens.Take(i)) std::rethrow_exception(error);
      workers_.push_back(std::move(made[i]));
      workers_.back()->Start(ctx, out);
    }
    return out;
  }

 private:
  const std::vector<WorkerSpec> specs_;
  std::unique_ptr<PollThreads> threads_;                  // shared by every worker; set by Start
  std::vector<std::unique_ptr<SettingsPoller>> workers_;  // after the threads: gone before them
};

}  // namespace

std::vector<WorkerSpec> PlanWorkers(const std::string& project_id,
                                    const config::OnPremConfiguration& onprem) {
  for (const auto& db : onprem.databases) {
    if (!db.settings.enabled) continue;
    log::Warn()
        .Str(log::kProjectID, project_id)
        .Str("node_id", db.resource_id)
        .Msg("legacy onprem topology is not supported for collecting settings");
  }
  std::vector<WorkerSpec> out;
  for (const auto& cluster : onprem.clusters) {
    for (const auto& node : cluster.nodes) {
      if (!node.settings.enabled) continue;
      db::DatabaseType type;
      try {
        type = db::SchemeFromDSN(node.dsn);
      } catch (const std::exception&) {
        throw NodeDSNError(
            fmt::format("failed to parse scheme from DSN: {}", db::MaskDSN(node.dsn)),
            std::current_exception());
      }
      if (type != db::DatabaseType::kPostgreSQL) {
        throw NodeDSNError(fmt::format("unsupported scheme: {}, only postgresql is supported",
                                       db::DatabaseTypeName(type)));
      }
      WorkerSpec spec;
      spec.identity = {project_id, cluster.resource_id, "", node.resource_id,
                       "SELF_HOSTED_ON_PREM"};
      spec.intervals = {node.settings.poll_interval, node.settings.force_update_interval};
      spec.dsn = node.dsn;
      out.push_back(std::move(spec));
    }
  }
  return out;
}

std::unique_ptr<Provider> NewOnpremSettingsProvider(const std::string& project_id,
                                                    const config::OnPremConfiguration& onprem) {
  std::vector<WorkerSpec> specs;
  try {
    specs = PlanWorkers(project_id, onprem);
  } catch (const NodeDSNError& e) {
    auto entry = log::Fatal();
    if (e.cause()) entry.Err(e.cause());
    entry.Msg(e.phrase());
  }
  return std::make_unique<OnpremProvider>(std::move(specs));
}

}  // namespace sentrel::settings
