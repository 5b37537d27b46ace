#include "settings/onprem.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bounded_round.h"
#include "base/error.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "log/log.h"
#include "settings/fetcher.h"

namespace sentrel::settings {

namespace {

class OnpremProvider final : public Provider {
 public:
  OnpremProvider(std::vector<WorkerSpec> specs, db::BackgroundRetry retry)
      : specs_(std::move(specs)), retry_(std::move(retry)) {}

  ~OnpremProvider() override {
    if (!retry_target_) return;
    // Waits for a retry that starts a worker (its open ends with late_).
    late_->Cancel();
    std::lock_guard lock(retry_target_->mu);
    retry_target_->provider = nullptr;
  }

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
    // Whose database did not answer, with what its open threw.
    std::vector<std::pair<size_t, std::exception_ptr>> late;
    for (size_t i = 0; i < made.size(); ++i) {
      // Workers started before a failing one keep running.
      if (std::exception_ptr error = opens.Take(i)) {
        if (!retry_ || ctx.Done()) std::rethrow_exception(error);
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          if (!db::DidNotAnswer(e)) throw;
        }
        late.emplace_back(i, error);
        continue;
      }
      workers_.push_back(std::move(made[i]));
      workers_.back()->Start(ctx, out);
    }
    if (late.empty()) return out;
    late_.emplace(WithCancel(ctx));
    retry_target_ = std::make_shared<RetryTarget>();
    retry_target_->provider = this;
    for (const auto& [i, error] : late) {
      const Identity& id = specs_[i].identity;
      log::Error()
          .Err(error)
          .Str(log::kProjectID, id.project_id)
          .Str(log::kClusterID, id.cluster_id)
          .Str("node_id", id.node_id)
          .Msg("failed to start settings collection worker, retrying in the background");
      SettingsPoller* poller = made[i].get();
      late_workers_.push_back(std::move(made[i]));
      retry_(specs_[i].identity.node_id, specs_[i].dsn, kFetcherApplicationName,
             [target = retry_target_, poller, out](const Context&, db::MadeConn) {
               std::lock_guard lock(target->mu);
               if (target->provider != nullptr) target->provider->StartLate(*poller, out);
             });
    }
    return out;
  }

 private:
  // What the background retries reach the provider through; emptied by the
  // destructor.
  struct RetryTarget {
    std::mutex mu;  // held while a retry starts a worker
    OnpremProvider* provider = nullptr;
  };

  // On the retries' thread; throws while the database does not answer.
  void StartLate(SettingsPoller& poller, const std::shared_ptr<workpool::ItemChannel>& out) {
    try {
      poller.Open(*late_);
    } catch (const std::exception& e) {
      // The retries log a database that is still silent; anything else will
      // not mend by itself and is said louder (and tried again all the
      // same).
      if (!db::DidNotAnswer(e) && !late_->Done()) {
        log::Error()
            .Err(e)
            .Str("node_id", poller.identity().node_id)
            .Msg("database still unreachable");
      }
      throw;
    }
    log::Info()
        .Str(log::kProjectID, poller.identity().project_id)
        .Str(log::kClusterID, poller.identity().cluster_id)
        .Str("node_id", poller.identity().node_id)
        .Msg("database reachable, starting its settings collection worker");
    poller.Start(*late_, out);
  }

  const std::vector<WorkerSpec> specs_;
  const db::BackgroundRetry retry_;
  std::unique_ptr<PollThreads> threads_;                  // shared by every worker; set by Start
  std::vector<std::unique_ptr<SettingsPoller>> workers_;  // after the threads: gone before them
  // The workers left to the background retries, each started there once
  // its database answers; under the Context below, which the destructor
  // ends.
  std::vector<std::unique_ptr<SettingsPoller>> late_workers_;
  std::optional<CancelableContext> late_;
  std::shared_ptr<RetryTarget> retry_target_;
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
                                                    const config::OnPremConfiguration& onprem,
                                                    db::BackgroundRetry retry) {
  std::vector<WorkerSpec> specs;
  try {
    specs = PlanWorkers(project_id, onprem);
  } catch (const NodeDSNError& e) {
    auto entry = log::Fatal();
    if (e.cause()) entry.Err(e.cause());
    entry.Msg(e.phrase());
  }
  return std::make_unique<OnpremProvider>(std::move(specs), std::move(retry));
}

}  // namespace sentrel::settings
