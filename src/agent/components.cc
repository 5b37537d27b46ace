#include "agent/components.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "log/log.h"

namespace sentrel::agent {

// One stop on a thread of its own, so that the runner can stop waiting for
// it. The runner keeps the task until the thread has ended.
struct ComponentRunner::StopTask {
  std::mutex mu;  // guards done
  std::condition_variable_any cv;
  bool done = false;
  std::jthread thread;  // last: joined before the members above go

  // Whether the stop has returned, waiting until then or until `ctx` ends.
  bool WaitDone(const Context& ctx) {
    std::unique_lock lock(mu);
    return WaitUntil(ctx, cv, lock, [&] { return done; });
  }
};

namespace {

std::vector<Component> Checked(std::vector<Component> table) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < table.size(); ++i) {
    const Component& c = table[i];
    for (const std::string& need : c.needs) {
      if (!index.contains(need)) {
        throw std::logic_error(
            fmt::format("component {} needs {}, which is no earlier component", c.name, need));
      }
    }
    if (!index.emplace(c.name, i).second) {
      throw std::logic_error(fmt::format("component {} is listed twice", c.name));
    }
  }
  return table;
}

}  // namespace

ComponentRunner::ComponentRunner(std::vector<Component> table)
    : ComponentRunner(std::move(table), Options{}) {}

ComponentRunner::ComponentRunner(std::vector<Component> table, Options options)
    : table_(Checked(std::move(table))), options_(options) {}

ComponentRunner::~ComponentRunner() {
  if (run_) run_->Cancel();
  overran_.clear();  // joins
}

bool ComponentRunner::Start(const Context& ctx, const config::AgentConfiguration& cfg) {
  if (!run_) run_.emplace(WithCancel(ctx));
  std::map<std::string, bool> running;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (run_->Done()) return false;
    const Component& c = table_[i];
    if (c.gate && !c.gate(cfg)) {
      running[c.name] = false;
      continue;
    }
    for (const std::string& need : c.needs) {
      if (!running[need]) {
        throw std::logic_error(fmt::format(
            "component {} needs {}, which this configuration does not run", c.name, need));
      }
    }
    log::Debug().Str("component", c.name).Msg("starting component");
    if (c.start) c.start(*run_);
    running[c.name] = true;
    started_.push_back(i);
  }
  return !run_->Done();
}

StopReport ComponentRunner::Stop(const Context& base, Duration budget) {
  StopReport report;
  if (stopped_) return report;
  stopped_ = true;
  if (run_) run_->Cancel();
  CancelableContext within_budget = WithTimeout(base, budget);
  CancelableContext within_grace = WithTimeout(base, budget + options_.late_grace);
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const Component& c = table_[*it];
    if (!c.stop) continue;
    log::Debug().Str("component", c.name).Msg("stopping component");
    auto task = std::make_shared<StopTask>();
    task->thread = std::jthread([task = task.get(), &c, ctx = Context(within_budget)] {
      try {
        c.stop(ctx);
      } catch (const std::exception& e) {
        log::Error().Str("component", c.name).Err(e).Msg("failed to stop component");
      }
      std::lock_guard lock(task->mu);
      task->done = true;
      task->cv.notify_all();
    });
    // A stop that begins once the budget is spent only has the grace.
    if (task->WaitDone(within_budget.Done() ? within_grace : within_budget)) {
      task->thread.join();
      continue;
    }
    log::Error()
        .Str("component", c.name)
        .Dur("budget", budget)
        .Msg("component did not stop within the shut-down budget");
    report.overran.push_back(c.name);
    overran_.push_back(std::move(task));
  }
  return report;
}

std::vector<std::string> ComponentRunner::Started() const {
  std::vector<std::string> names;
  for (size_t i : started_) names.push_back(table_[i].name);
  return names;
}

}  // namespace sentrel::agent
