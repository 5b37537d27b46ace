// The AI collector loop: keeps the server's view of the extension's models,
// knowledge bases and pipelines current without being asked.
//
// One loop belongs to each AI resource stream manager. It wakes on two
// tickers (poll and full refresh, both counted from `Start`; there is no pass
// at start), walks every connectable database of the instance, checks that
// the extension is usable there (7.2.0 or later), lets each enabled
// sub-collector read it, makes the sub-collectors forget databases no longer
// listed, and lets each send its changes (everything on a full refresh).
//
// A listed database counts as seen even when its connection fails or its
// extension is missing or too old: its cached resources are then neither
// refreshed nor forgotten. A database is forgotten only once the listing no
// longer names it. A pass whose Context ends midway neither forgets nor
// sends.
//
// Threads: `Start` runs on the caller's task, one call at a time. Each
// `Start` with something enabled cancels the running loop and starts a new
// one on the scheduler, whose first run waits for the old loop's pass to end
// and starts the tickers; so passes never overlap and only the loop's runs
// call the sub-collectors' loop operations. A pass has kPassTimeout. The
// destructor cancels the loop and waits for a pass under way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/dbconn.h"
#include "base/context.h"
#include "base/scheduler.h"
#include "config/configuration.h"
#include "db/pgx.h"
#include "link/runner/mnex_stream_manager.h"

namespace sentrel::ai {

// One sub-collector of the loop: the model manager, the knowledge-base
// collector, the pipeline manager.
class Collector {
 public:
  virtual ~Collector() = default;
  // Reads the database's resources into the collector's own cache; failures
  // are logged by the collector.
  virtual void CollectFromDB(const Context& ctx, db::PooledConn& conn,
                             const std::string& database) = 0;
  // Whether its `enabled` setting is on.
  virtual bool Enabled() const = 0;
  // Marks everything cached for the database as deleted.
  virtual void ForgetDB(const std::string& database) = 0;
  // Reports the pending changes, or everything when `full_refresh`, and
  // commits them. Throws on failure.
  virtual void SendUpdates(const link::runner::RunnerConn& stream, bool full_refresh) = 0;
  // The databases the cache holds.
  virtual std::vector<std::string> SourceDBs() = 0;
};

class MNEXCollector {
 public:
  static constexpr Duration kPassTimeout = std::chrono::minutes(5);

  // `collectors` in loop order (models, knowledge bases, pipelines). Throws
  // Error when an interval of `settings` is not positive.
  MNEXCollector(std::shared_ptr<DatabaseConnectionManager> db_conn_manager,
                std::vector<std::shared_ptr<Collector>> collectors,
                const config::MNEXCollector& settings, Scheduler& scheduler);
  ~MNEXCollector();
  MNEXCollector(const MNEXCollector&) = delete;
  MNEXCollector& operator=(const MNEXCollector&) = delete;

  // Keeps the enabled sub-collectors and (re)starts the loop on `stream`
  // under `ctx`; with none enabled, logs "no MNEX collectors enabled, MNEX
  // collector not starting" and leaves everything as it is.
  void Start(const Context& ctx, const link::runner::RunnerConn& stream);

  // One pass; `Start`'s loop calls it on every tick.
  void Collect(const Context& ctx, const link::runner::RunnerConn& stream, bool full_refresh);

 private:
  using Collectors = std::vector<std::shared_ptr<Collector>>;
  // Each loop works on the list it was started with, so that a later
  // `Start` can replace `collectors_` while an old pass still runs.
  void Pass(const Context& ctx, const link::runner::RunnerConn& stream, bool full_refresh,
            const Collectors& collectors);

  std::shared_ptr<DatabaseConnectionManager> db_conn_manager_;
  Collectors collectors_;
  Duration poll_interval_;
  Duration full_refresh_;
  Scheduler& scheduler_;
  std::optional<CancelableContext> cancel_prev_;
  Scheduler::Handle loop_;
};

}  // namespace sentrel::ai
