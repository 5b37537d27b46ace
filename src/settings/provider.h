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
// passed since then. The first fetch comes one interval after `Start`. An
// export failure reported through the item's `OnError` clears the cached
// hash, so that the next successful poll exports again.
//
// Thread-safety: `Start` once, from any thread; the poller owns its task and
// joins it when destroyed (the task ends with the Context given to `Start`,
// also while it waits in a hand-over). The cached hash and the time of the
// last export have one lock, as the error handler runs in the work pool's
// task.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "link/workpool/provider_workpool.h"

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

class SettingsPoller {
 public:
  // The sidecar provider and the on-premises workers differ only in their
  // log texts.
  enum class Kind { kSidecar, kWorker };

  // Throws sentrel::Error for a non-positive interval.
  SettingsPoller(Kind kind, Identity identity, PollIntervals intervals,
                 std::unique_ptr<Fetcher> fetcher, Clock& clock = RealClock());
  ~SettingsPoller();
  SettingsPoller(const SettingsPoller&) = delete;
  SettingsPoller& operator=(const SettingsPoller&) = delete;

  // Opens the fetcher when it is an InitFetcher (its error is thrown), then
  // launches the poll task, which hands its items over on `out`.
  void Start(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out);

  // The export of an item failed: forget the hash.
  void HandleError(const std::exception_ptr& error);

  const Identity& identity() const { return identity_; }
  const PollIntervals& intervals() const { return intervals_; }
  std::string CachedHash() const;

 private:
  void Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out);
  // One tick: fetch, decide, hand over. False when the hand-over was
  // abandoned because `ctx` ended.
  bool Poll(const Context& ctx, workpool::ItemChannel& out);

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
  Clock& clock_;
  const std::shared_ptr<State> state_;

  std::optional<CancelableContext> ctx_;  // set by Start
  std::jthread task_;
};

}  // namespace sentrel::settings
