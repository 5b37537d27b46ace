// The query-texts scraper: the text of every query the statistics
// extensions have seen, once per query id, sent as QUERY_TEXT batches.
//
// Texts come from the wait-states extension, the stat-monitor extension or
// both (whichever are installed); a text is sent compressed ("C:" + base64)
// where that is shorter. `QueryTexts` holds the ids already sent: a read
// drops ids in it (and repeats within its own batch) before encoding their
// texts (so a row of a known id is not looked at further), and the ids of a batch
// enter it only once the sink took the batch, so a failed send loses
// nothing. The set is emptied every `eviction_interval` (only the scrapes
// read it: the first scrape after such a time empties it before its read)
// and at the first read after it reached `cache_items_max` ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/codec/string_codec.h"
#include "config/configuration.h"
#include "log/log.h"
#include "stats/stats.h"

namespace sentrel::stats {

// The set of query ids already sent. Thread-safe: each operation holds the
// set's lock for its whole duration.
class QueryTexts {
 public:
  explicit QueryTexts(int max) : max_(max) {}
  bool PutIfAbsent(int64_t id);
  bool Contains(int64_t id) const;
  void EvictAll();
  bool IsFull() const;
  void EvictAllIfFull();
  size_t Size() const;

 private:
  const int max_;
  mutable std::mutex mu_;  // guards query_ids_
  std::unordered_set<int64_t> query_ids_;
};

// A sample's JSON with its `query_text` encoded where that is shorter:
// returns `json` unchanged otherwise, or when encoding or writing fails
// (logged). Throws "json_data does not contain query_text field" when
// `query_text` is not a string.
std::string EncodeQueryText(const log::Logger& logger, const codec::StringCodec& codec,
                            const std::string& json);

class QueryTextsProvider final : public TimeSeriesProvider {
 public:
  QueryTextsProvider(db::Pgx& pool, log::Logger logger, std::shared_ptr<QueryTexts> cache,
                     std::shared_ptr<codec::StringCodec> codec)
      : pool_(pool),
        logger_(std::move(logger)),
        cache_(std::move(cache)),
        codec_(std::move(codec)) {}

  TimeSeries FetchTimeSeries(const Context& ctx, WallTime start, Duration interval) override;

 private:
  std::string_view QueryFromTargetExt(const Context& ctx);

  db::Pgx& pool_;
  log::Logger logger_;
  std::shared_ptr<QueryTexts> cache_;
  std::shared_ptr<codec::StringCodec> codec_;
};

class QueryTextsScraper final : public Scraper {
 public:
  // Throws "scraper is not enabled", "cache is nil", or "scraping and
  // eviction intervals must be positive".
  QueryTextsScraper(config::QueryTexts conf, db::Pgx& pool, log::Logger logger, SystemInfo sys_info,
                    std::shared_ptr<TimeSeriesProvider> provider,
                    std::shared_ptr<QueryTexts> cache);

  Scheduler::Handle Start(const Context& ctx, Scheduler& scheduler, const Scheduler::Lane& lane,
                          Sink sink) override;

 private:
  void Scrape(const Context& ctx, const Sink& sink, WallTime& start);

  config::QueryTexts conf_;
  db::Pgx& pool_;
  SystemInfo sys_info_;
  std::shared_ptr<TimeSeriesProvider> provider_;
  std::atomic<int64_t> last_success_{0};
  log::Logger logger_;
  std::shared_ptr<QueryTexts> cache_;
  // Only the passes touch these.
  WallTime start_;
  TimePoint next_evict_{};
};

}  // namespace sentrel::stats
