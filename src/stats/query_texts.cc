/*
 * Finds which statistics extensions are installed, reads the query texts of one time window with
 * the matching SQL, and hands them to a sink. Each scrape calls FetchTimeSeries, which filters
 * rows by query id and compresses their text inside one transaction. The scraper then sends the
 * batch, records its ids in QueryTexts and moves last_success_, from which the next window starts.
 * Provider and scraper must share one QueryTexts: the provider looks ids up but never adds one,
 * and the scraper adds them.
 */
#include "stats/query_texts.h"

#include <fmt/format.h>

#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "db/errors.h"
#include "stats/query_text_json.h"
#include "stats/rows.h"

namespace sentrel::stats {

namespace {

// $1 is the window's start and $2 its length in seconds, here and in the stat-monitor CTE. MIN
// keeps one row per query, text, user and database, at its earliest time in the window.
#define SENTREL_QT_WAIT_STATES_CTE                                                          \
  "query_texts_vtl_wait_states AS ("                                                        \
  " SELECT DISTINCT d.query_id AS id, d.query AS text,"                                     \
  "        MIN(d.ref_start_ts) AS bucket_start_time, s.username, s.dbname"                  \
  " FROM (SELECT query_id, query, ref_start_ts FROM vtl_internals.vtl_wait_states_queries(" \
  "         $1::TIMESTAMPTZ, ($1::TIMESTAMPTZ + MAKE_INTERVAL(secs => $2)))) d"             \
  " INNER JOIN (SELECT query_id, dbname, username FROM vtl_internals.vtl_wait_states_data(" \
  "         $1::TIMESTAMPTZ, $1::TIMESTAMPTZ + MAKE_INTERVAL(secs => $2))) s"               \
  " ON d.query_id = s.query_id"                                                             \
  " GROUP BY d.query_id, text, username, dbname)"

// Both ends of the window are inclusive. There is no grouping, so a query seen in three buckets
// gives at least three rows; the provider keeps the first when it has a cache.
#define SENTREL_QT_STAT_MONITOR_CTE                                                        \
  "query_texts_vtl_stat_monitor AS ("                                                      \
  " SELECT DISTINCT queryid AS id, query AS text, bucket_start_time, relations, username," \
  "        datname"                                                                        \
  " FROM vtl_internals.vtl_stat_monitor"                                                   \
  " WHERE queryid != 0 AND bucket_start_time >= $1::TIMESTAMPTZ"                           \
  "   AND bucket_start_time <= ($1::TIMESTAMPTZ + MAKE_INTERVAL(secs => $2)))"

#define SENTREL_QT_STAT_MONITOR_SELECT                                                     \
  " SELECT bucket_start_time, jsonb_build_object('query_id', id, 'query_text', text,"      \
  "        'relations', relations, 'username', username, 'dbname', datname) AS json_data," \
  "        '2.0'::TEXT AS json_version"                                                    \
  " FROM query_texts_vtl_stat_monitor"

#define SENTREL_QT_WAIT_STATES_SELECT                                                 \
  " SELECT bucket_start_time, jsonb_build_object('query_id', id, 'query_text', text," \
  "        'username', username, 'dbname', dbname) AS json_data,"                     \
  "        '2.0'::TEXT AS json_version"                                               \
  " FROM query_texts_vtl_wait_states"

// UNION drops only identical rows. Stat-monitor objects carry a relations key that wait-state ones
// lack, so a query known to both extensions still gives a row from each, and the filter by id in
// FetchTimeSeries settles it.
constexpr std::string_view kCombinedSQL =
    "WITH " SENTREL_QT_WAIT_STATES_CTE
    ", " SENTREL_QT_STAT_MONITOR_CTE SENTREL_QT_STAT_MONITOR_SELECT
    " UNION" SENTREL_QT_WAIT_STATES_SELECT;
constexpr std::string_view kStatMonitorSQL =
    "WITH " SENTREL_QT_STAT_MONITOR_CTE SENTREL_QT_STAT_MONITOR_SELECT;
constexpr std::string_view kWaitStatesSQL =
    "WITH " SENTREL_QT_WAIT_STATES_CTE SENTREL_QT_WAIT_STATES_SELECT;

constexpr std::string_view kExtensionsSQL =
    "SELECT extname FROM pg_extension WHERE extname IN ('vtl_wait_states','vtl_stat_monitor');";

}  // namespace

bool QueryTexts::PutIfAbsent(int64_t id) {
  std::lock_guard lock(mu_);
  return query_ids_.insert(id).second;
}

bool QueryTexts::Contains(int64_t id) const {
  std::lock_guard lock(mu_);
  return query_ids_.contains(id);
}

void QueryTexts::EvictAll() {
  std::lock_guard lock(mu_);
  query_ids_ = {};
}

// A negative max_ counts as 0, and with 0 the set is full even when empty.
bool QueryTexts::IsFull() const {
  std::lock_guard lock(mu_);
  return query_ids_.size() >= static_cast<size_t>(std::max(max_, 0));
}

// Repeats the test of IsFull instead of calling it: std::mutex cannot be locked twice by one
// thread, and the test and the clearing must happen under one lock.
void QueryTexts::EvictAllIfFull() {
  std::lock_guard lock(mu_);
  if (query_ids_.size() >= static_cast<size_t>(std::max(max_, 0))) query_ids_ = {};
}

size_t QueryTexts::Size() const {
  std::lock_guard lock(mu_);
  return query_ids_.size();
}

std::string EncodeQueryText(const log::Logger& logger, const codec::StringCodec& codec,
                            const std::string& json) {
  JsonValue doc;
  try {
    doc = ParseJsonKeepingNumbers(json);
  } catch (...) {
    throw Wrap("failed to unmarshal JSONData with number handling");
  }
  JsonValue* text = nullptr;
  if (doc.kind == JsonValue::Kind::kObject) {
    auto it = doc.members.find("query_text");
    if (it != doc.members.end() && it->second.kind == JsonValue::Kind::kString) {
      // Points into doc, so assigning through it below changes what WriteJson writes.
      text = &it->second;
    }
  }
  if (text == nullptr) throw Error("json_data does not contain query_text field");
  std::string encoded;
  try {
    encoded = codec.Encode(text->text);
  } catch (...) {
    logger.Error().Err(std::current_exception()).Msg("failed to encode the query_text field");
    return json;
  }
  // Equal length also keeps the input, key order included; a rewritten document has its keys
  // sorted. The comparison is of the raw texts, before JSON escaping.
  if (encoded.size() >= text->text.size()) return json;
  text->text = std::move(encoded);
  try {
    return WriteJson(doc);
  } catch (...) {
    logger.Error()
        .Err(std::current_exception())
        .Msg("failed to marshal the JSON data with encoded query_text");
    return json;
  }
}

// Runs before every fetch, so installing or dropping an extension takes effect at the next one.
// The returned view points at a constant and stays valid.
std::string_view QueryTextsProvider::QueryFromTargetExt(const Context& ctx) {
  db::Rows rows;
  try {
    rows = pool_.Query(ctx, kExtensionsSQL);
  } catch (const db::NoRowsError&) {
    throw Error("no target extensions available");
  } catch (...) {
    throw Wrap("cannot get available extensions");
  }
  std::vector<std::string> names;
  try {
    while (rows.Next()) rows.Scan(names.emplace_back());
  } catch (...) {
    throw Wrap("cannot collect extension names");
  }
  if (names.empty()) throw Error("no target extensions found");
  bool ws = false, sm = false;
  for (const auto& n : names) {
    ws = ws || n == "vtl_wait_states";
    sm = sm || n == "vtl_stat_monitor";
  }
  if (ws && sm) return kCombinedSQL;
  if (sm) return kStatMonitorSQL;
  if (ws) return kWaitStatesSQL;
  throw Error(fmt::format("no target extension found: [{}]", fmt::join(names, " ")));
}

TimeSeries QueryTextsProvider::FetchTimeSeries(const Context& ctx, WallTime start,
                                               Duration interval) {
  double interval_seconds = std::chrono::duration<double>(interval).count();
  logger_.Debug()
      .Str("start", FormatRFC3339Nano(start))
      .Float("interval_seconds", interval_seconds)
      .Msg("fetching query texts");
  std::string_view sql = QueryFromTargetExt(ctx);
  TimeSeries ts{.type = sentr::api::private_::Data::QUERY_TEXT};
  if (cache_) cache_->EvictAllIfFull();
  // Ids already sent, or seen earlier in this batch, are dropped before
  // their text is encoded: Brotli at quality 11 costs far more than the read.
  std::unordered_set<int64_t> in_batch;
  // Decides whether a row goes into the batch. An unreadable id costs only its own row. The id is
  // not added to the cache here, because the batch may still fail to be sent.
  auto keep = [&](const std::string& json) {
    int64_t id = 0;
    try {
      id = QueryIDOf(json);
    } catch (...) {
      logger_.Error().Err(std::current_exception()).Msg("cannot parse quexy id from json data");
      return false;
    }
    // Without a cache nothing is dropped, not even repeats in the batch. With 9 in the cache, rows
    // 7, 7, 9 leave one 7: the second fails to insert into in_batch, and 9 is found by Contains.
    if (cache_ && (cache_->Contains(id) || !in_batch.insert(id).second)) {
      logger_.Debug().Int("query_id", id).Msg("ignoring query");
      return false;
    }
    logger_.Debug().Int("query_id", id).Msg("adding query");
    return true;
  };
  try {
    // Samples are returned only when the whole read succeeds; a throw from any row discards the
    // batch.
    ts.samples = db::WithTx(ctx, pool_, [&](db::Tx& tx) {
      std::vector<Sample> out;
      db::Rows rows = tx.Query(ctx, sql, {start, interval_seconds});
      while (rows.Next()) {
        SampleRow r;
        try {
          rows.ScanRecord(r);
        } catch (...) {
          throw Wrap("failed to parse query texts data");
        }
        if (!keep(r.json_data)) continue;
        std::string bytes;
        try {
          // Codec failures do not throw here. A row without a string query_text does, and unlike
          // an unreadable id it ends the read.
          bytes = EncodeQueryText(logger_, *codec_, r.json_data);
        } catch (...) {
          throw Wrap("failed to encode query text");
        }
        out.push_back(MakeSample(r.bucket_start_time, std::move(bytes), std::move(r.json_version)));
      }
      return out;
    });
  } catch (...) {
    throw Wrap("failed to get query texts");
  }
  logger_.Debug()
      .Int("samples_count", static_cast<int64_t>(ts.samples.size()))
      .Msg("Fetched query texts");
  return ts;
}

QueryTextsScraper::QueryTextsScraper(config::QueryTexts conf, db::Pgx& pool, log::Logger logger,
                                     SystemInfo sys_info,
                                     std::shared_ptr<TimeSeriesProvider> provider,
                                     std::shared_ptr<QueryTexts> cache)
    : conf_(conf),
      pool_(pool),
      sys_info_(std::move(sys_info)),
      provider_(std::move(provider)),
      logger_(std::move(logger)),
      cache_(std::move(cache)) {
  if (!conf_.enabled) throw Error("scraper is not enabled");
  // Scrape and the passes use the cache unchecked, whereas the provider accepts a null one.
  if (!cache_) throw Error("cache is nil");
  if (conf_.scraping_interval <= Duration::zero() || conf_.eviction_interval <= Duration::zero()) {
    throw Error("scraping and eviction intervals must be positive");
  }
}

// Reads, sends and records one window. start is the member start_, so it carries over between
// scrapes. A failed fetch or send returns before last_success_ changes, and the next scrape reads
// from the same start again.
void QueryTextsScraper::Scrape(const Context& ctx, const Sink& sink, WallTime& start) {
  int64_t last = last_success_.load();
  // 0 means that no scrape has succeeded yet, and start stays as Start set it. The microsecond
  // steps past the stored time, which the stat-monitor SQL would otherwise include again.
  if (last > 0) start = FromUnixMillis(last) + std::chrono::microseconds(1);
  TimeSeries ts;
  try {
    ts = provider_->FetchTimeSeries(ctx, start, conf_.scraping_interval);
  } catch (...) {
    logger_.Error().Err(std::current_exception()).Msg("cannot fetch query texts");
    return;
  }
  if (!ts.samples.empty()) {
    try {
      sink(ts);
    } catch (...) {
      logger_.Error().Err(std::current_exception()).Msg("cannot send query texts sample");
      return;
    }
    for (const auto& s : ts.samples) {
      try {
        // Encoding rewrote only query_text, so the id still reads from the sent sample.
        cache_->PutIfAbsent(QueryIDOf(s.sample()));
      } catch (...) {
        // The provider let only samples with a readable id through.
      }
    }
    last_success_.store(UnixMillis(SampleTime(ts.samples.front())));
    return;
  }
  // An empty window moves the cursor to the current time. If reading that fails, it moves by one
  // interval: from a start of 12:00:00 with 60 s, to 12:01:00.
  try {
    last_success_.store(UnixMillis(Now(ctx, pool_)));
  } catch (...) {
    last_success_.store(UnixMillis(
        start + std::chrono::duration_cast<WallTime::duration>(conf_.scraping_interval)));
  }
}

Scheduler::Handle QueryTextsScraper::Start(const Context& ctx, Scheduler& scheduler,
                                           const Scheduler::Lane& lane, Sink sink) {
  logger_.Info().Msg("scraper starting");
  Clock& clock = scheduler.clock();
  // next_evict_ and start_ are set before Every, as the passes read them. The passes keep a
  // pointer to this scraper and a reference to the clock, so both must outlive the schedule.
  next_evict_ = clock.Now() + conf_.eviction_interval;
  start_ = sys_info_.ref_timestamp -
           std::chrono::duration_cast<WallTime::duration>(conf_.scraping_offset);
  return scheduler.Every(
      ctx, conf_.scraping_interval,
      [this, &clock, sink = std::move(sink)](const Context& c) {
        // The set is emptied on its own ticks; only the scrapes read it, so
        // the passes empty it as the first scrape after such a tick starts.
        const TimePoint now = clock.Now();
        if (next_evict_ <= now) {
          next_evict_ = Ticker::After(next_evict_, conf_.eviction_interval, now);
          cache_->EvictAll();
        }
        // A scrape's reads never outlive its interval.
        CancelableContext scrape_ctx = WithTimeout(c, conf_.scraping_interval);
        Scrape(scrape_ctx, sink, start_);
      },
      [this] { logger_.Info().Msg("scraper stopped"); }, lane);
}

}  // namespace sentrel::stats
