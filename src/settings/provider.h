// The contracts of settings collection and the one poll loop both settings
// providers run.
//
// A `Fetcher` reads the run-time parameters and access rules of one
// PostgreSQL server into a settings payload; an `InitFetcher` must be opened
// with `Init` once before its first `Settings`. A `Provider` starts its poll
// tasks and returns the channel on which it hands `ProjectScopedSettings`
// items (export.h) to the work pool.
//
// `SettingsPoller` is the poll task of the sidecar provider and of every
// on-premises worker: every `interval` it fetches the payload, hashes it and
// hands an item over when the hash differs from the one of the last item
// handed over, or when more than `force_update_interval` (when not zero) has
// passed since then. The first fetch comes one interval after `Start`; ticks
// fall on start + k * interval and those missed while a poll was late are
// skipped (base/ticker.h). An export failure reported through the item's
// `OnError` clears the cached hash, so that the next successful poll exports
// again.
//
// A poller owns no thread: its polls are an entry of the scheduler of the
// `PollThreads` it was made with, run on that one's bounded pool, however
// many pollers share it. A hand-over waits until the work pool takes the
// item; only `handovers` polls of one `PollThreads` wait so at a time, the
// others keep their item and give their thread back until their turn (first
// come, first served), so a slow work pool never takes the threads that the
// fetches of the other pollers need.
//
// Thread-safety: `Start` once, from any thread. The destructor cancels the
// poller's Context (also ending a hand-over that waits), waits for a poll
// under way, and no poll follows. The cached hash and the time of the last
// export have one lock, as the error handler runs in the work pool's task.
// The `PollThreads` must outlive its pollers.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/scheduler.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "settings/export.h"
#include "workpool/provider_workpool.h"

namespace sentrel::link::stream {
class MailExecutor;
}  // namespace sentrel::link::stream

namespace sentrel::settings {

using Payload = sentrel_ingest::v1::SettingsIngestionPayload;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A new payload; throws when the parameters cannot be read.
  virtual Payload Settings(const Context& ctx) = 0;
};

class InitFetcher : public Fetcher {
 public:
  // Opens the fetcher's database; throws on failure.
  virtual void Init(const Context& ctx) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // "sidecar-settings" or "onprem-settings".
  virtual std::string ID() const = 0;
  // Opens the databases, launches the poll tasks and returns the channel of
  // their items (unbuffered). Throws when a database cannot be opened.
  virtual std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) = 0;
};

// 64 lowercase hex digits of SHA-256 over the parameters (sorted by name)
// and the rules (sorted by line number, in place: the payload's rule list is
// reordered); the empty text for a null payload or one with neither
// parameters nor rules. The version and the instance do not count.
std::string ComputeSettingsHash(Payload* payload);

// Who the polled server is; copied into every payload's instance.
struct Identity {
  std::string project_id;
  std::string cluster_id;
  std::string group_id;
  std::string node_id;
  std::string cluster_type;  // a ClusterType enumerator's name
};

struct PollIntervals {
  Duration interval{};               // must be positive
  Duration force_update_interval{};  // zero: never forced
};

struct PollThreadsOptions {
  // Polls that run side by side in steady operation.
  size_t threads = 4;
  // Threads the pool never goes beyond, however long its polls stall (a
  // server that does not answer holds one until its statement timeout).
  size_t max_threads = 16;
  // How long the oldest queued poll waits untaken, every thread busy, before
  // the pool starts one more thread.
  Duration stall_interval = std::chrono::milliseconds(500);
  // Polls that may wait in a hand-over at once; at least one.
  size_t handovers = 2;
};

// The threads of every poller of one provider: one scheduler's thread and
// one bounded pool (link::stream::MailExecutor), whatever the number of pollers.
// The destructor ends the pollers' entries (waiting for polls under way),
// then runs what the pool holds and joins its threads.
class PollThreads {
 public:
  // Throws Error when a thread cannot be started or `handovers` is zero.
  explicit PollThreads(PollThreadsOptions options = {}, Clock& clock = RealClock());
  ~PollThreads();
  PollThreads(const PollThreads&) = delete;
  PollThreads& operator=(const PollThreads&) = delete;

  Scheduler& scheduler() { return *scheduler_; }
  // The pool's workers running now.
  size_t PoolWorkers() const;

 private:
  friend class SettingsPoller;
  struct Waiter;
  class Gate;

  std::unique_ptr<link::stream::MailExecutor> pool_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Scheduler> scheduler_;  // after the pool: stopped before it
};

class SettingsPoller {
 public:
  // The sidecar provider and the on-premises workers differ only in their
  // log texts.
  enum class Kind { kSidecar, kWorker };

  // Throws sentrel::Error for a non-positive interval. The poller keeps
  // `threads` (its clock is the scheduler's).
  SettingsPoller(Kind kind, Identity identity, PollIntervals intervals,
                 std::unique_ptr<Fetcher> fetcher, PollThreads& threads);
  ~SettingsPoller();
  SettingsPoller(const SettingsPoller&) = delete;
  SettingsPoller& operator=(const SettingsPoller&) = delete;

  // Opens the fetcher when it is an InitFetcher (its error is thrown); may
  // run on another thread than Start, before it.
  void Open(const Context& ctx);
  // Opens the fetcher unless Open did, then schedules the polls, which hand
  // their items over on `out`.
  void Start(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out);

  // The export of an item failed: forget the hash.
  void HandleError(const std::exception_ptr& error);

  const Identity& identity() const { return identity_; }
  const PollIntervals& intervals() const { return intervals_; }
  std::string CachedHash() const;

 private:
  // One run of the entry: a tick's poll, or the hand-over of the item a
  // poll kept; the entry's next time (nullopt: the hand-over failed because
  // `ctx` ended or `out` closed).
  std::optional<TimePoint> Run(const Context& ctx);
  // Fetch and decide; the item to hand over, if any.
  std::optional<ProjectScopedSettings> Poll(const Context& ctx);

  // What the poll task and the items' error callbacks share; the callbacks
  // hold it, so an item may outlive its poller.
  struct State {
    explicit State(Kind k) : kind(k) {}
    const Kind kind;
    std::mutex mu;  // guards the two below
    std::string cached_hash;
    std::optional<TimePoint> last_export;
    void HandleError(const std::exception_ptr& error);
  };

  const Identity identity_;
  const PollIntervals intervals_;
  std::unique_ptr<Fetcher> fetcher_;
  PollThreads& threads_;
  Clock& clock_;
  const std::shared_ptr<State> state_;
  const std::shared_ptr<PollThreads::Gate> gate_;
  const std::shared_ptr<PollThreads::Waiter> waiter_;

  bool opened_ = false;  // by Open, before Start

  // Used by the runs only, which never overlap; set by Start.
  std::shared_ptr<workpool::ItemChannel> out_;
  TimePoint next_{};                              // the tick due next
  std::optional<ProjectScopedSettings> pending_;  // polled, waiting for a hand-over

  Scheduler::Handle entry_;  // last: stopped before the state its runs use
};

}  // namespace sentrel::settings
