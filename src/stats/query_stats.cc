/*
 * Reads closed buckets of vtl_stat_monitor in windows whose start moves forward only after a
 * successful send. The first pass runs Begin, which fixes the interval and takes the open bucket
 * as the start; later ones run Pass, which fetches, sends and advances. A failed fetch or send
 * leaves last_success_ alone, so the next tick starts from the same point, while an empty result
 * moves it to the bucket now open. An interval_ of zero marks a scraper that has not begun.
 */
#include "stats/query_stats.h"

#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "stats/rows.h"

namespace sentrel::stats {

namespace {

constexpr Duration kStartTimeout = std::chrono::minutes(1);

constexpr std::string_view kBucketMaxSQL =
    "SELECT setting::INT FROM pg_settings WHERE name LIKE 'vtl_stat_monitor.vtlsm_max_buckets'";

// IS NOT TRUE also takes rows whose bucket_done is null. The grouping folds the many statement
// rows of a bucket into one.
constexpr std::string_view kOpenBucketSQL = R"(
SELECT bucket, bucket_start_time as start_time FROM vtl_internals.vtl_stat_monitor
WHERE bucket_done IS NOT TRUE GROUP BY bucket, bucket_start_time)";

// $1 is the start, $2 the window and $3 the bucket length, both in seconds. Both ends of the
// window are inclusive: from 12:00 with 600 seconds, the buckets starting at 12:00 and at 12:10
// both qualify. The ascending order matters, because Pass takes the last sample as the newest.
constexpr std::string_view kQueryStatsSQL = R"(
SELECT bucket_start_time AT TIME ZONE 'UTC' AS bucket_start_time,
       jsonb_build_object('query_id', queryid,
                          'calls', calls,
                          'min_exec_time', min_exec_time,
                          'max_exec_time', max_exec_time,
                          'td_calls', td_calls,
                          'td_means', td_means,
                          'td_compression', (SELECT setting FROM pg_settings
                                             WHERE name = 'vtl_stat_monitor.vtlsm_td_compression'),
                          'bucket_duration', $3::NUMERIC) AS json_data,
       '1.0'::TEXT AS json_version
FROM vtl_internals.vtl_stat_monitor
WHERE queryid != 0 AND bucket_done IS true AND bucket_start_time >= $1::TIMESTAMPTZ
  AND bucket_start_time <= ($1::TIMESTAMPTZ + MAKE_INTERVAL(secs => $2))
ORDER BY bucket_start_time ASC)";

}  // namespace

TimeSeries QueryStatsProvider::FetchTimeSeries(const Context& ctx, WallTime start,
                                               Duration interval) {
  TimeSeries ts{.type = sentr::api::private_::Data::VTL_STAT_MONITOR};
  std::string ext_version;
  try {
    ext_version = QueryPGExtensionVersion(ctx, pool_, "vtl_stat_monitor");
  } catch (...) {
    logger_.Warn()
        .Str("extension", "vtl_stat_monitor")
        .Err(std::current_exception())
        .Msg("failed to query extension version");
    // Not an error for the caller: the empty series makes Pass reset its start time, as it does
    // when no bucket has closed.
    return ts;
  }
  // Read before the transaction: inside it, the read would hold a second
  // connection of the pool.
  const Duration bucket = get_bucket_duration_(ctx);
  try {
    ts.samples = db::WithTx(ctx, pool_, [&](db::Tx& tx) {
      logger_.Debug()
          .Str("start", FormatRFC3339Nano(start))
          .Dur("interval", interval)
          .Str("pg_distro", sys_info_.pg_distro)
          .Str("pg_version", sys_info_.pg_version)
          .Str("extension_version", ext_version)
          .Msg("fetching query stats data");
      // The bucket length keeps its fraction, while the interval is cut to whole seconds: 90.5
      // seconds becomes 90.
      double bucket_seconds = std::chrono::duration<double>(bucket).count();
      int64_t interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
      db::Rows rows;
      try {
        rows = tx.Query(ctx, kQueryStatsSQL, {start, interval_seconds, bucket_seconds});
      } catch (...) {
        throw Wrap("failed to query stats data");
      }
      return ReadSamples(std::move(rows), "failed to parse query stats data");
    });
  } catch (...) {
    throw Wrap("failed to get query stats");
  }
  logger_.Debug()
      .Int("samples_count", static_cast<int64_t>(ts.samples.size()))
      .Msg("samples read from vtl_stat_monitor extension");
  return ts;
}

// Brings the count down to max - 1, then up to at least 1. The order matters, since the first step
// can give zero: with max 10, a count of 20 becomes 9; with max 1, a count of 5 becomes 0 and then
// 1.
uint32_t CheckBucketsCount(const log::Logger& logger, uint32_t count, uint64_t max) {
  uint64_t n = count;
  if (n > max - 1) {
    logger.Warn().Msg(
        "configured num of bucket is greater than max allowed: falling back to max value from "
        "settings");
    n = max - 1;
  }
  if (n == 0) {
    logger.Warn().Msg(
        "configured num of bucket is lesser than min allowed: setting buckets_count to 1");
    n = 1;
  }
  return static_cast<uint32_t>(n);
}

QueryStatsScraper::QueryStatsScraper(config::QueryStats conf, db::Pgx& pool, log::Logger logger,
                                     SystemInfo sys_info,
                                     std::shared_ptr<TimeSeriesProvider> provider,
                                     Duration bucket_duration)
    : conf_(conf),
      pool_(pool),
      sys_info_(std::move(sys_info)),
      provider_(std::move(provider)),
      logger_(std::move(logger)),
      bucket_duration_(bucket_duration) {
  if (!conf_.enabled) throw Error("scraper is not enabled");
  // Together with a count of at least 1, this keeps the interval above zero, the value that stands
  // for "not begun".
  if (bucket_duration_ <= Duration::zero()) throw Error("bucket duration must be positive");
}

// Read as a signed number so that a negative one can be refused; cast straight to unsigned, -1
// would pass as a huge limit. A missing row or a failed query is thrown, and Begin ends the
// scraper on it.
uint64_t QueryStatsScraper::GetBucketMax(const Context& ctx) {
  int64_t max = 0;
  db::WithTx(ctx, pool_, [&](db::Tx& tx) { tx.QueryRow(ctx, kBucketMaxSQL).Scan(max); });
  if (max < 0) throw Error("negative bucket max");
  logger_.Debug().Int("max", max).Msg("got bucket max from ext settings");
  return static_cast<uint64_t>(max);
}

// Makes the start of the open bucket the next window's start, so that bucket is read once it is
// done. Failures are not thrown but replaced by fallback_ms: Begin passes the reference time, Pass
// passes 0, which makes the next tick try again.
void QueryStatsScraper::SetStartTime(const Context& ctx, int64_t fallback_ms) {
  try {
    int64_t bucket = 0;
    WallTime start;
    db::WithTx(ctx, pool_,
               [&](db::Tx& tx) { tx.QueryRow(ctx, kOpenBucketSQL).Scan(bucket, start); });
    logger_.Debug()
        .Int("num", bucket)
        .Str("start", FormatRFC3339Nano(start))
        .Msg("got current open bucket info");
    last_success_.store(UnixMillis(start));
    logger_.Debug()
        .Str("bucket_start_time", FormatRFC3339Nano(start))
        .Msg("got currently open bucket start time");
  } catch (...) {
    last_success_.store(fallback_ms);
    logger_.Error()
        .Err(std::current_exception())
        .Int("fallback_value", fallback_ms)
        .Msg("failed to get currently open bucket start time");
  }
}

Scheduler::Handle QueryStatsScraper::Start(const Context& ctx, Scheduler& scheduler,
                                           const Scheduler::Lane& lane, Sink sink) {
  logger_.Info().Msg("scraper starting");
  Clock& clock = scheduler.clock();
  // The first pass reads the extension's settings at once; the ticks start
  // when it has.
  return scheduler.Schedule(
      ctx, clock.Now(),
      [this, &clock, sink = std::move(sink)](const Context& c) -> std::optional<TimePoint> {
        // Begin sets interval_ only when it succeeds, so zero means this is the first pass.
        // Returning nullopt gives the scheduler no next time, which ends the scraper.
        if (interval_ == Duration::zero()) {
          if (!Begin(c)) return std::nullopt;
          // Counted from the end of Begin, so the first window gets a full interval in which
          // buckets can close.
          tick_ = clock.Now() + interval_;
          return tick_;
        }
        // Worked out before the pass, from the previous tick, so the time the reads take is not
        // added to the schedule.
        tick_ = Ticker::After(tick_, interval_, clock.Now());
        Pass(c, sink);
        return tick_;
      },
      [this] { logger_.Info().Msg("scraper stopped"); }, lane);
}

bool QueryStatsScraper::Begin(const Context& ctx) {
  // The reads at start never outlive a minute.
  CancelableContext start_ctx = WithTimeout(ctx, kStartTimeout);
  uint64_t max = 0;
  try {
    max = GetBucketMax(start_ctx);
  } catch (...) {
    logger_.Error()
        .Err(std::current_exception())
        .Msg("cannot get bucket max from ext settings: exiting...");
    return false;
  }
  // The corrected count replaces the configured one and sets the interval: 20 configured buckets
  // with a maximum of 10 become 9, and one-minute buckets then give a nine-minute interval.
  conf_.buckets_count = CheckBucketsCount(logger_, conf_.buckets_count, max);
  Duration interval = static_cast<int64_t>(conf_.buckets_count) * bucket_duration_;
  logger_.Debug()
      .Dur("scrape_interval", interval)
      .Dur("bucket_dur", bucket_duration_)
      .Uint("bucket_k", conf_.buckets_count)
      .Msg("scrape interval");
  if (interval <= Duration::zero()) {
    logger_.Info().Msg("scraping interval is set to zero: exiting...");
    return false;
  }
  SetStartTime(start_ctx, UnixMillis(sys_info_.ref_timestamp));
  // Set last, after the start time is in place, because a nonzero value sends the following ticks
  // to Pass.
  interval_ = interval;
  return true;
}

void QueryStatsScraper::Pass(const Context& ctx, const Sink& sink) {
  // A tick's reads never outlive its interval.
  CancelableContext tick_ctx = WithTimeout(ctx, interval_);
  int64_t last = last_success_.load();
  // Zero is what a failed reset leaves behind. This tick only looks for a new start, and fetching
  // resumes with the next one.
  if (last < 1) {
    logger_.Debug().Msg("no success for last scraping: resetting start time");
    SetStartTime(tick_ctx, 0);
    return;
  }
  TimeSeries ts;
  try {
    ts = provider_->FetchTimeSeries(tick_ctx, FromUnixMillis(last), interval_);
  } catch (...) {
    logger_.Error().Err(std::current_exception()).Msg("cannot fetch query stats");
    return;
  }
  if (ts.samples.empty()) {
    logger_.Debug().Msg("got no samples: resetting start time");
    // Starting over at the open bucket keeps the scraper from asking for the same empty window
    // again and again.
    SetStartTime(tick_ctx, 0);
    return;
  }
  try {
    sink(ts);
  } catch (...) {
    logger_.Error().Err(std::current_exception()).Msg("cannot send query stats sample");
    return;
  }
  // The query includes its lower bound, so the next start must lie one bucket past the newest
  // sample: after a bucket of 12:04 with one-minute buckets it is 12:05, and 12:04 is not sent
  // twice.
  WallTime next = SampleTime(ts.samples.back()) +
                  std::chrono::duration_cast<WallTime::duration>(bucket_duration_);
  // Reached only when the sink has returned without throwing.
  last_success_.store(UnixMillis(next));
  logger_.Debug().Str("next_start", FormatRFC3339Nano(next)).Msg("scraping event terminated");
}

}  // namespace sentrel::stats
