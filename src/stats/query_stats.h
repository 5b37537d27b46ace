// The query-statistics scraper: the closed buckets of the stat-monitor
// extension, per query and bucket, sent as VTL_STAT_MONITOR batches.
//
// Its first pass, at once, reads the extension's bucket maximum (without it
// the scraper ends: "cannot get bucket max from ext settings: exiting..."),
// clamps `buckets_count` to 1 .. max-1 and starts at the currently open
// bucket, within a minute; the ticks count from its end.
// After each sent batch the cursor moves to the bucket after the last one
// sent; after an empty read it jumps to the currently open bucket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/configuration.h"
#include "log/log.h"
#include "stats/stats.h"

namespace sentrel::stats {

// Called within a read, with the read's Context.
using BucketDurationFunc = std::function<Duration(const Context&)>;

class QueryStatsProvider final : public TimeSeriesProvider {
 public:
  QueryStatsProvider(log::Logger logger, db::Pgx& pool, SystemInfo sys_info,
                     BucketDurationFunc get_bucket_duration)
      : logger_(std::move(logger)),
        pool_(pool),
        sys_info_(std::move(sys_info)),
        get_bucket_duration_(std::move(get_bucket_duration)) {}

  TimeSeries FetchTimeSeries(const Context& ctx, WallTime start, Duration interval) override;

 private:
  log::Logger logger_;
  db::Pgx& pool_;
  SystemInfo sys_info_;
  BucketDurationFunc get_bucket_duration_;
};

// `buckets_count` clamped to max-1 (unsigned: a maximum of 0 sets no upper
// bound), then raised to 1.
uint32_t CheckBucketsCount(const log::Logger& logger, uint32_t count, uint64_t max);

class QueryStatsScraper final : public Scraper {
 public:
  // Throws "scraper is not enabled" for a disabled section and "bucket
  // duration must be positive" when `bucket_duration` is not.
  QueryStatsScraper(config::QueryStats conf, db::Pgx& pool, log::Logger logger, SystemInfo sys_info,
                    std::shared_ptr<TimeSeriesProvider> provider, Duration bucket_duration);

  Scheduler::Handle Start(const Context& ctx, Scheduler& scheduler, const Scheduler::Lane& lane,
                          Sink sink) override;

 private:
  uint64_t GetBucketMax(const Context& ctx);
  void SetStartTime(const Context& ctx, int64_t fallback_ms);
  // The first pass: false when the scraper ends there.
  bool Begin(const Context& ctx);
  void Pass(const Context& ctx, const Sink& sink);

  config::QueryStats conf_;
  db::Pgx& pool_;
  SystemInfo sys_info_;
  std::shared_ptr<TimeSeriesProvider> provider_;
  std::atomic<int64_t> last_success_{0};
  log::Logger logger_;
  Duration bucket_duration_;
  // Only the passes touch these; a zero interval: the first pass is to come.
  Duration interval_{};
  TimePoint tick_{};
};

}  // namespace sentrel::stats
