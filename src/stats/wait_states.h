// The wait-states scraper: per-bucket totals of wait time by query and wait
// event from the wait-states extension, sent as VTL_WAIT_STATES batches.
//
// It reads consecutive windows of `buckets_count` x bucket duration, one per
// tick of its entry on the scheduler. A window is read again until it has
// been sent or found empty; a window whose extension version cannot be read
// counts as empty. The cursor is only touched by the passes.
#pragma once

#include <atomic>
#include <memory>

#include "config/configuration.h"
#include "log/log.h"
#include "stats/stats.h"

namespace sentrel::stats {

class WaitStatesProvider final : public TimeSeriesProvider {
 public:
  WaitStatesProvider(log::Logger logger, db::Pgx& pool, SystemInfo sys_info,
                     Duration bucket_duration)
      : logger_(std::move(logger)),
        pool_(pool),
        sys_info_(std::move(sys_info)),
        bucket_duration_(bucket_duration) {}

  TimeSeries FetchTimeSeries(const Context& ctx, WallTime start, Duration interval) override;

 private:
  log::Logger logger_;
  db::Pgx& pool_;
  SystemInfo sys_info_;
  Duration bucket_duration_;
};

class WaitStatesScraper final : public Scraper {
 public:
  // Throws "scraper is not enabled" for a disabled section and "scrape
  // interval must be positive" when buckets_count x `bucket_duration` is not.
  WaitStatesScraper(log::Logger logger, config::WaitStates conf, WallTime ref_timestamp,
                    std::shared_ptr<TimeSeriesProvider> provider, Duration bucket_duration);

  Scheduler::Handle Start(const Context& ctx, Scheduler& scheduler, const Scheduler::Lane& lane,
                          Sink sink) override;

  Duration interval() const { return interval_; }
  // The first window's start.
  WallTime FirstWindowStart() const;

 private:
  void Pass(const Context& ctx, const Sink& sink);

  log::Logger logger_;
  config::WaitStates conf_;
  std::atomic<int64_t> last_success_{0};
  std::shared_ptr<TimeSeriesProvider> provider_;
  WallTime ref_timestamp_;
  Duration bucket_duration_;
  Duration interval_;
  WallTime start_;  // the window of the next pass; only the passes touch it
};

}  // namespace sentrel::stats
