// The agent's start-up and shut-down as one table of components.
//
// Each entry names a component, says which configurations run it (its gate),
// which earlier entries it needs, how it starts and how it stops.
// `ComponentRunner` starts the entries whose gate holds in table order and,
// at shut-down, stops the started ones in the reverse order, all within one
// budget: every stop gets a Context that ends with the budget, and a stop
// that is still running when the budget is spent is logged ("component did
// not stop within the shut-down budget") and no longer waited for. The
// entries after it still stop, with the budget's Context already ended and a
// short grace shared by all of them, so that shut-down ends. A stop left
// running stays on its thread; the runner's destructor joins it, which is why
// an owner that cannot wait (the agent process) ends the process instead of
// destroying the runner (see `StopReport`).
//
// Contract of an entry:
//   * `start` runs under the runner's start Context, a child of the one given
//     to `Start`, which ends when `Stop` begins: whatever the component runs
//     in the background watches it. A start that returns because that
//     Context ended counts as started (its stop still runs); a start that
//     throws counts as not started and leaves nothing behind that needs its
//     stop.
//   * `stop` gets a Context with the budget's deadline; it should end its
//     waits with it.
//   * `needs` names entries earlier in the table that must be running when
//     this one starts; a table that names a later or unknown entry is refused
//     at construction, and starting an entry whose need is gated off is a
//     mistake of the table (std::logic_error).
//
// Thread-safety: `Start` and `Stop` are called from one thread, one after
// the other; the stops run on threads of the runner's own, one at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "config/configuration.h"

namespace sentrel::agent {

struct Component {
  std::string name;
  // Whether this configuration runs the component; empty: every one does.
  std::function<bool(const config::AgentConfiguration&)> gate;
  // Names of earlier entries that must be running when this one starts.
  std::vector<std::string> needs;
  // Empty: nothing to start (the entry only stops something at shut-down).
  std::function<void(const Context&)> start;
  // Empty: nothing to stop.
  std::function<void(const Context&)> stop;
};

struct StopReport {
  // The entries whose stop did not end in time, in stop order: their stops
  // are still running on the runner's threads.
  std::vector<std::string> overran;
};

class ComponentRunner {
 public:
  struct Options {
    // Once the budget is spent, the stops still to run get their turn with
    // a Context that has already ended, and this much more time, shared by
    // all of them, to return.
    Duration late_grace = std::chrono::seconds(2);
  };

  // Throws std::logic_error for a duplicate name or a need that names no
  // earlier entry.
  explicit ComponentRunner(std::vector<Component> table);
  ComponentRunner(std::vector<Component> table, Options options);
  ~ComponentRunner();
  ComponentRunner(const ComponentRunner&) = delete;
  ComponentRunner& operator=(const ComponentRunner&) = delete;

  // Starts, in table order, every entry whose gate holds for `cfg`, under a
  // child of `ctx`. Returns true when all of them started, false when `ctx`
  // ended during start-up (the entries after the one running then are not
  // started). Throws what a start threw; the entries started before it stay
  // started until `Stop`.
  bool Start(const Context& ctx, const config::AgentConfiguration& cfg);

  // Ends the start Context, then stops the started entries in reverse order
  // within `budget`, measured on the timer of `base` (whose own end does not
  // matter: pass a Context that lives on, such as the background one). A
  // second call does nothing.
  StopReport Stop(const Context& base, Duration budget);

  // The names of the entries started so far, in start order.
  std::vector<std::string> Started() const;

 private:
  struct StopTask;

  const std::vector<Component> table_;
  const Options options_;
  std::vector<size_t> started_;  // indexes into table_, in start order
  std::optional<CancelableContext> run_;
  bool stopped_ = false;
  // Stops that overran; joined by the destructor.
  std::vector<std::shared_ptr<StopTask>> overran_;
};

}  // namespace sentrel::agent
