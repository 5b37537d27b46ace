// The statistics collector of one monitored database.
//
// `Run` reads the database's facts once (distribution, version, clock),
// builds one scraper per enabled kind (wait states, recommendations, query
// texts, query statistics) and starts each on the scheduler, whose shared
// pool runs their passes. Each scraper keeps its own ticks. Passes of one
// collector that fall due together read one after another (one lane of the
// scheduler), so that quick ones share one connection of the pool; one that
// waits `kSiblingPatience` for a sibling's pass goes beside it on a
// connection of its own (the pool closes it once idle). So a slow pass, such
// as recommendations held by a lock in some database of the server, costs
// the other scrapers nothing but that second connection. All of them share
// one sink, which wraps a batch in a `stats_collector` runner message with
// two new UUIDs and the database's `PGInstance` and sends it with
// `Runner::Send`. A failed send goes back to the scraper, which reads the
// same window again at its next tick; nothing is queued here. A tick's reads
// run under a deadline of the scraper's interval, so a stuck database holds
// a scraper for one interval at most, and a scraper skips a tick only while
// its own previous pass goes on. Of other databases' scrapers, a stuck
// database holds only the recommendations, whose passes visit it.
//
// Ownership: the pool and the runner belong to the caller and must outlive
// the collector; neither is closed here, and so must the scheduler. The
// passes end when the Context given to `Run` ends; destroying the collector
// stops them, waiting for those under way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "config/configuration.h"
#include "db/shared_reads.h"
#include "link/runner/runner.h"
#include "log/log.h"
#include "sentr/model/pg_instance.pb.h"
#include "stats/stats.h"

namespace sentrel::stats {

// How long a pass that falls due while a sibling's runs waits for it before
// it reads beside it, on the scheduler's clock.
inline constexpr Duration kSiblingPatience = std::chrono::seconds(1);

class StatsCollectorRunner {
 public:
  virtual ~StatsCollectorRunner() = default;
  // Returns once the scraper tasks are started; throws "failed to read system
  // information: %w" (and starts nothing) when the facts cannot be read.
  // Called once.
  virtual void Run(const Context& ctx) = 0;
};

// The stat-monitor extension's bucket time; throws when it cannot be read.
class VTLStatMonitorSettingsProvider {
 public:
  VTLStatMonitorSettingsProvider(log::Logger logger, db::Pgx& pool)
      : logger_(std::move(logger)), pool_(pool) {}
  Duration GetBucketTime(const Context& ctx);

 private:
  log::Logger logger_;
  db::Pgx& pool_;
};

// The bucket time, or `fallback` when it cannot be read.
Duration GetVTLSMBucketTimeOrDefault(const Context& ctx, db::Pgx& pool, const log::Logger& logger,
                                     Duration fallback);

// Throws "stats collector is disabled" when `conf.enabled` is false. Touches
// neither the database nor the stream. The scrapers tick on `scheduler`; the
// recommendations share their visits of the server's databases through
// `shared` when given (recommendations.h).
std::unique_ptr<StatsCollectorRunner> NewStatsCollector(
    config::StatsCollectorConfiguration conf, db::Pgx& pool, link::runner::Runner& client,
    std::string project_id, std::optional<std::string> cluster_wrapper_id,
    std::optional<std::string> group_id, sentr::model::ClusterType cluster_type,
    Scheduler& scheduler, std::shared_ptr<db::SharedReads> shared = nullptr);

}  // namespace sentrel::stats
