// The resynchronisation task of resource streaming: one pass at a time over
// every streamed kind, whenever the Dispatch stream (re)connects, and again
// after a failed pass.
//
// `Signal` never waits: it sets a pending flag, so that a connect hook on
// the stream's receive task goes on at once (the running pass may be
// waiting for acknowledgements only that task delivers). However many
// signals come during a pass, one pass follows it. A failed pass arms a
// retry after the current pause, which starts at `min_interval` and doubles
// after every failure up to 20 minutes; a successful pass resets it. A pass
// started by a signal replaces an armed retry.
//
// Thread-safety: `Signal` from any thread; `Run` on the one task that runs
// the passes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace sentrel::link::dispatcher {

inline constexpr Duration kMaxResyncPause = std::chrono::minutes(20);

class ResourceStreamSyncHandler {
 public:
  using Pass = std::function<void(const Context& ctx)>;

  // `clock` must outlive the handler.
  ResourceStreamSyncHandler(Pass pass, Duration min_interval, Clock& clock);
  ResourceStreamSyncHandler(const ResourceStreamSyncHandler&) = delete;
  ResourceStreamSyncHandler& operator=(const ResourceStreamSyncHandler&) = delete;

  void Signal();
  // Runs passes until `ctx` ends.
  void Run(const Context& ctx);

 private:
  // False once `ctx` ended.
  bool WaitForSignal(const Context& ctx, std::optional<TimePoint> retry_at);

  const Pass pass_;
  const Duration min_interval_;
  Clock& clock_;

  std::mutex mu_;  // guards the members below
  std::condition_variable_any cv_;
  bool pending_ = false;
  const CancelableContext* wake_ = nullptr;  // the retry sleep, cut short by a signal
};

}  // namespace sentrel::link::dispatcher
