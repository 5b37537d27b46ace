#include "settings/onprem.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "db/dsn.h"
#include "log/log.h"
#include "settings/fetcher.h"

namespace sentrel::settings {

namespace {

// The Opens of Start: at most kOpenConcurrency at once, on threads of the
// round, started in the workers' order. Should no thread start, the taker
// opens each worker itself. The destructor starts no further Open, cancels
// those under way and joins the threads.
class OpenRound {
 public:
  OpenRound(const Context& ctx, const std::vector<std::unique_ptr<SettingsPoller>>& workers)
      : workers_(workers), ctx_(WithCancel(ctx)), errors_(workers.size()) {
    const size_t threads = std::min(kOpenConcurrency, workers.size());
    try {
      for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      log::Warn().Str("error", e.what()).Msg("failed to start a settings worker's open thread");
    }
  }
  ~OpenRound() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    ctx_.Cancel();
    threads_.clear();
  }
  OpenRound(const OpenRound&) = delete;
  OpenRound& operator=(const OpenRound&) = delete;

  // The failure of the Open at `i`, null when it succeeded; waits for it.
  std::exception_ptr Take(size_t i) {
    if (threads_.empty()) return Open(i);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return errors_[i].has_value(); });
    return *std::exchange(errors_[i], std::nullopt);
  }

 private:
  std::exception_ptr Open(size_t i) {
    try {
      workers_[i]->Open(ctx_);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  void Work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        if (next_ == workers_.size() || stopped_) return;
        i = next_++;
      }
      std::exception_ptr error = Open(i);
      {
        std::lock_guard lock(mu_);
        errors_[i] = std::move(error);
      }
      cv_.notify_all();
    }
  }

  const std::vector<std::unique_ptr<SettingsPoller>>& workers_;
  const CancelableContext ctx_;
  std::mutex mu_;  // guards next_, stopped_ and errors_
  std::condition_variable cv_;
  size_t next_ = 0;
  bool stopped_ = false;  // no further Open starts
  std::vector<std::optional<std::exception_ptr>> errors_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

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
    OpenRound opens(ctx, made);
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
