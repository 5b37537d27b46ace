#include "platform/kube/manager.h"

namespace sentrel::platform::kube {

Manager::Manager(std::shared_ptr<RestClient> rest, std::shared_ptr<RestMapper> mapper,
                 ManagerOptions options)
    : rest_(std::move(rest)),
      mapper_(std::move(mapper)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : RealClock()),
      cache_(rest_, mapper_,
             CacheOptions{.resync_period = options_.sync_period,
                          .clock = options_.clock,
                          .backoff = options_.watch_backoff,
                          .logger = options_.logger}),
      api_reader_(rest_, mapper_),
      client_(cache_, rest_, mapper_, options_.scheme) {}

Manager::~Manager() { Shutdown(); }

void Manager::Start(const Context& ctx) {
  // Under the lock throughout: every start below only launches tasks, and a
  // stop that begins meanwhile must see every controller started.
  std::lock_guard lock(mu_);
  if (started_) throw Error("the manager has already been started");
  started_ = true;
  run_ = WithCancel(ctx);
  controllers_ctx_ = WithCancel(run_);
  // Informers do not end with the root Context but after the controllers
  // (see StopAll).
  cache_.Start(Context::Background());
  for (const auto& controller : controllers_) controller->Start(controllers_ctx_);
  Context run = run_;
  supervisor_ = std::jthread([this, run] { Supervise(run); });
}

void Manager::Add(std::shared_ptr<Controller> controller) {
  std::lock_guard lock(mu_);
  if (stopping_) throw Error("the manager has stopped");
  controllers_.push_back(controller);
  if (started_) controller->Start(controllers_ctx_);
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return started_ && !stopping_;
}

void Manager::Supervise(const Context& run) {
  run.Wait();
  StopAll();
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Controller>> controllers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    controllers = controllers_;
    controllers_ctx_.Cancel();
  }
  options_.logger.Info().Msg("stopping controllers");
  for (const auto& controller : controllers) controller->Stop();
  cache_.Stop();
  std::lock_guard lock(mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

void Manager::Shutdown() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
    run_.Cancel();
  }
  if (!started) {
    StopAll();
    return;
  }
  if (supervisor_.joinable()) supervisor_.join();
}

void Manager::Wait() {
  std::unique_lock lock(mu_);
  if (!started_) return;
  stopped_cv_.wait(lock, [&] { return stopped_; });
}

}  // namespace sentrel::platform::kube
