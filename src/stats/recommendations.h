// The recommendations scraper: every interval, the index and statistics
// recommendations of the `halvern` extension in each database of the server
// (except `postgres`), as one HALVERN batch. No cursor: every pass reads the
// current recommendations in full.
//
// A pass visits the databases one after another, each through a pool of its
// own (the collector pool's configuration with the database replaced) that
// is closed before the next one opens, so a server with many databases never
// holds more than one extra pool for the agent. With a `db::SharedReads`,
// the visit of a database (its extension version and both recommendation
// reads, failures included) made by another database's pass on the same
// server during this pass is taken instead of a visit of its own; each pass
// logs what it took as it would have logged its own visit.
//
// Each visit has a deadline of its own (`kVisitDeadline`), within the pass's:
// a database whose reads wait on a lock costs the pass, and every pass of the
// server waiting for that shared visit, that long at most, and the other
// databases are still visited. Its failure is logged as any other.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "db/shared_reads.h"
#include "log/log.h"
#include "stats/stats.h"

namespace sentrel::stats {

class RecommendationsProvider {
 public:
  virtual ~RecommendationsProvider() = default;
  // One pass over the databases.
  virtual TimeSeries Recommendations(const Context& ctx) = 0;
};

// A visit is three short reads; a database that takes longer is waiting on
// something (a lock, a stalled server) and would hold the pool thread of its
// pass, and those of the server's other passes that wait for it.
inline constexpr Duration kVisitDeadline = std::chrono::seconds(30);

class HalvernRecommendationsProvider final : public RecommendationsProvider {
 public:
  HalvernRecommendationsProvider(log::Logger logger, db::Pgx& pool, SystemInfo sys_info,
                                 std::shared_ptr<db::SharedReads> shared = nullptr,
                                 Duration visit_deadline = kVisitDeadline)
      : pool_(pool),
        sys_info_(std::move(sys_info)),
        logger_(std::move(logger)),
        shared_(std::move(shared)),
        visit_deadline_(visit_deadline) {}

  TimeSeries Recommendations(const Context& ctx) override;

 private:
  struct Visit;
  std::vector<std::string> DatabaseList(const Context& ctx);
  // One database's extension version and recommendations; throws when its
  // pool cannot be made or the Context ended.
  Visit VisitDatabase(const Context& ctx, const std::string& dbname);
  std::vector<Sample> FetchRecommendations(const Context& ctx, db::Pgx& db,
                                           const std::string& dbname,
                                           const std::string& ext_version, std::string_view sql);

  db::Pgx& pool_;
  SystemInfo sys_info_;
  log::Logger logger_;
  std::shared_ptr<db::SharedReads> shared_;
  const Duration visit_deadline_;
};

class RecommendationsScraper final : public Scraper {
 public:
  // Throws "scraper is not enabled" or "interval must be positive".
  RecommendationsScraper(log::Logger logger, config::Recommendations conf,
                         std::shared_ptr<RecommendationsProvider> provider);

  Scheduler::Handle Start(const Context& ctx, Scheduler& scheduler, const Scheduler::Lane& lane,
                          Sink sink) override;

 private:
  void Pass(const Context& ctx, const Sink& sink);

  log::Logger logger_;
  config::Recommendations conf_;
  std::shared_ptr<RecommendationsProvider> provider_;
};

}  // namespace sentrel::stats
