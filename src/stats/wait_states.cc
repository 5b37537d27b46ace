/*
 * Sums wait-event samples per time bucket in PostgreSQL and passes them to a sink, one window per
 * scheduler tick. Start fixes the first window. Each Pass then derives its window from the last
 * completed one, asks the provider for the rows and gives a non-empty result to the sink. The
 * completed start is stored only after both steps, so a failure in either makes the next tick
 * repeat the same window.
 */
#include "stats/wait_states.h"

#include "base/error.h"
#include "base/text.h"
#include "stats/rows.h"

namespace sentrel::stats {

namespace {

// Buckets are labelled by their end: FLOOR keeps every sample of one bucket
// under one label, so that no label spans two windows.
constexpr std::string_view kWaitStatesBucketsSQL = R"(
SELECT TO_TIMESTAMP((FLOOR(EXTRACT(EPOCH FROM sample_time) / $3::BIGINT)::BIGINT * $3::BIGINT)
                    + $3::BIGINT) AT TIME ZONE 'UTC' AS bucket_start_time,
       jsonb_build_object('wait_event_duration', SUM(sampling_interval),
                          'bucket_duration', $3::BIGINT,
                          'query_id', query_id,
                          'wait_event', wait_event,
                          'wait_event_type', wait_event_type) AS json_data,
       '1.0'::TEXT AS json_version
FROM (SELECT sample_time, query_id, query_start_time,
             COALESCE(wait_event, 'CPU') AS wait_event,
             COALESCE(wait_event_type, 'CPU') AS wait_event_type,
             sampling_interval
      FROM vtl_internals.vtl_wait_states_samples(
               $1::TIMESTAMPTZ, $1::TIMESTAMPTZ + MAKE_INTERVAL(secs => $2))) AS samples
GROUP BY bucket_start_time, query_id, wait_event, wait_event_type
ORDER BY bucket_start_time, query_id, wait_event, wait_event_type ASC)";

// Fractions are cut off, so 1.9s becomes 1. The bucket duration has to be at least one second,
// because the query divides by it.
int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// The two kinds of failure end differently. When the extension version cannot be read, the result
// is an empty series, which the scraper takes as a finished window. When the query or the parsing
// fails, the exception reaches the scraper and the window is retried.
TimeSeries WaitStatesProvider::FetchTimeSeries(const Context& ctx, WallTime start,
                                               Duration interval) {
  TimeSeries ts{.type = sentr::api::private_::Data::VTL_WAIT_STATES};
  std::string ext_version;
  try {
    ext_version = QueryPGExtensionVersion(ctx, pool_, "vtl_wait_states");
  } catch (...) {
    logger_.Warn()
        .Str("extension", "vtl_wait_states")
        .Err(std::current_exception())
        .Msg("Failed to query extension version");
    return ts;
  }
  try {
    ts.samples = db::WithTx(ctx, pool_, [&](db::Tx& tx) {
      logger_.Debug()
          .Str("start", FormatRFC3339Nano(start))
          .Dur("interval", interval)
          .Str("pg_distro", sys_info_.pg_distro)
          .Str("pg_version", sys_info_.pg_version)
          .Str("extension_version", ext_version)
          .Msg("Querying wait states data");
      db::Rows rows;
      try {
        // With 60s buckets a sample taken at 10:06:20 gets the label 10:07:00, the end of its
        // bucket.
        rows = tx.Query(ctx, kWaitStatesBucketsSQL,
                        {start, WholeSeconds(interval), WholeSeconds(bucket_duration_)});
      } catch (...) {
        throw Wrap("failed to query wait states data");
      }
      // The rows are turned into samples inside the callback, while the transaction is still open.
      return ReadSamples(std::move(rows), "failed to parse wait states data");
    });
  } catch (...) {
    throw Wrap("failed to get wait states data");
  }
  logger_.Debug()
      .Str("ext_name", "vtl_wait_states")
      .Int("samples_count", static_cast<int64_t>(ts.samples.size()))
      .Msg("Samples read from VTL Wait States extension");
  return ts;
}

WaitStatesScraper::WaitStatesScraper(log::Logger logger, config::WaitStates conf,
                                     WallTime ref_timestamp,
                                     std::shared_ptr<TimeSeriesProvider> provider,
                                     Duration bucket_duration)
    : logger_(std::move(logger)),
      conf_(conf),
      provider_(std::move(provider)),
      ref_timestamp_(ref_timestamp),
      bucket_duration_(bucket_duration),
      interval_(static_cast<int64_t>(conf.buckets_count) * bucket_duration) {
  if (!conf_.enabled) throw Error("scraper is not enabled");
  // The interval is both the tick period and the read timeout, so zero or less can serve for
  // neither.
  if (interval_ <= Duration::zero()) throw Error("scrape interval must be positive");
}

WallTime WaitStatesScraper::FirstWindowStart() const {
  // The start is always later than the reference time less one interval, by at most a minute. A
  // reference of exactly 10:08:00 with 120s gives 10:07:00, since a full minute is moved on too.
  auto t = std::chrono::floor<std::chrono::minutes>(ref_timestamp_ - interval_);
  return std::chrono::time_point_cast<WallTime::duration>(t) + std::chrono::minutes(1);
}

Scheduler::Handle WaitStatesScraper::Start(const Context& ctx, Scheduler& scheduler,
                                           const Scheduler::Lane& lane, Sink sink) {
  logger_.Info().Msg("scraper starting");
  // Set before the task is scheduled, because the first pass reads it. The callbacks hold `this`,
  // so the scraper has to outlive the task.
  start_ = FirstWindowStart();
  return scheduler.Every(
      ctx, interval_, [this, sink = std::move(sink)](const Context& c) { Pass(c, sink); },
      [this] { logger_.Info().Msg("scraper stopped"); }, lane);
}

void WaitStatesScraper::Pass(const Context& ctx, const Sink& sink) {
  // Holds the start of the last completed window in Unix milliseconds. 0 means none yet, and the
  // start set by Start stands.
  int64_t last = last_success_.load();
  if (last > 0) start_ = FromUnixMillis(last) + interval_;
  // A read never outlives its interval: a stuck database cannot hold the
  // pass past the next tick.
  CancelableContext read_ctx = WithTimeout(ctx, interval_);
  TimeSeries ts;
  try {
    // The offset keeps the end of the read inside the last bucket. From 10:06:00, 119s reach
    // 10:07:59; a sample at 10:08:00 would already belong to the bucket labelled 10:09:00.
    ts = provider_->FetchTimeSeries(read_ctx, start_, interval_ - conf_.bucket_offset);
  } catch (...) {
    logger_.Error()
        .Err(std::current_exception())
        .Msg("error reading wait states data from the database");
    return;
  }
  if (!ts.samples.empty()) {
    try {
      sink(ts);
    } catch (...) {
      logger_.Error().Err(std::current_exception()).Msg("error sending data to sink");
      return;
    }
  }
  // Reached after a send that did not throw or a read without samples. Both early returns above
  // skip it.
  last_success_.store(UnixMillis(start_));
}

}  // namespace sentrel::stats
