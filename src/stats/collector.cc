/*
 * Turns one database's configuration into running scrapers and forwards what they read. Run reads
 * the system information first, since the scrapers are built from it, then Build makes the enabled
 * ones and Run starts them in that order with a common sink. Only a failed read of the system
 * information ends Run with an error; a scraper that cannot be built or started is logged and left
 * out, and the others go on. The bucket time comes from the server when it can be read and from
 * the configuration otherwise.
 */
#include "stats/collector.h"

#include "base/codec/string_codec.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "db/errors.h"
#include "stats/query_stats.h"
#include "stats/query_texts.h"
#include "stats/recommendations.h"
#include "stats/wait_states.h"

namespace sentrel::stats {

namespace {

constexpr size_t kQueryTextLimit = 1'000'000'000;

// Reading pg_settings gives no row when the server does not know the setting, where SHOW would
// raise an error; GetBucketTime turns the missing row into an exception itself.
constexpr std::string_view kBucketTimeSQL =
    "SELECT setting FROM pg_settings WHERE name = 'vtl_stat_monitor.vtlsm_bucket_time' LIMIT 1;";

class StatsCollector final : public StatsCollectorRunner {
 public:
  StatsCollector(config::StatsCollectorConfiguration conf, db::Pgx& pool,
                 link::runner::Runner& client, sentr::model::PGInstance origin,
                 Scheduler& scheduler, std::shared_ptr<db::SharedReads> shared)
      : conf_(conf),
        pool_(pool),
        client_(client),
        origin_(std::move(origin)),
        scheduler_(scheduler),
        shared_(std::move(shared)) {}

  // Stops the passes, waiting for those under way.
  ~StatsCollector() override { passes_.clear(); }

  void Run(const Context& ctx) override {
    SystemInfo info;
    try {
      info = ReadSystemInfo(ctx, pool_);
    } catch (...) {
      throw Wrap("failed to read system information");
    }
    Build(ctx, info);
    // The sink keeps a plain pointer to this collector, which holds because the destructor stops
    // the passes before any member goes.
    Sink sink = [this](const TimeSeries& ts) { Send(ts); };
    // Their ticks fall together: side by side, quick reads would hold a
    // second connection of the pool for nothing; one after another, a slow
    // one would make the others miss their ticks.
    const Scheduler::Lane lane = scheduler_.NewLane(kSiblingPatience);
    for (auto& s : scrapers_) {
      // Caught per scraper, so one that fails to start does not keep the later ones from starting.
      // It stays in scrapers_ without a handle in passes_.
      try {
        passes_.push_back(s->Start(ctx, scheduler_, lane, sink));
      } catch (...) {
        log::Error().Err(std::current_exception()).Msg("scraper ended with an error");
      }
    }
  }

 private:
  // Each kind has its own try block, so a constructor that throws costs that scraper alone. The
  // logger is made outside the block because the handler needs it too.
  void Build(const Context& ctx, const SystemInfo& info) {
    auto logger_for = [](std::string_view id) { return log::Default().With("scraper_id", id); };
    if (conf_.wait_states.enabled) {
      log::Logger l = logger_for(kWaitStatesID);
      try {
        // Read once and given to both provider and scraper, so the two work with the same bucket
        // length.
        Duration bucket =
            GetVTLSMBucketTimeOrDefault(ctx, pool_, l, conf_.wait_states.bucket_duration);
        auto provider = std::make_shared<WaitStatesProvider>(l, pool_, info, bucket);
        scrapers_.push_back(std::make_unique<WaitStatesScraper>(
            l, conf_.wait_states, info.ref_timestamp, provider, bucket));
      } catch (...) {
        l.Error().Err(std::current_exception()).Msg("failed to create wait states scraper");
      }
    }
    if (conf_.recommendations.enabled) {
      log::Logger l = logger_for(kRecommendationsID);
      try {
        auto provider = std::make_shared<HalvernRecommendationsProvider>(l, pool_, info, shared_);
        scrapers_.push_back(
            std::make_unique<RecommendationsScraper>(l, conf_.recommendations, provider));
      } catch (...) {
        l.Error().Err(std::current_exception()).Msg("failed to create halvern scraper");
      }
    }
    if (conf_.query_texts.enabled) {
      log::Logger l = logger_for(kQueryTextsID);
      try {
        // One cache object is shared by the provider and the scraper.
        auto cache = std::make_shared<QueryTexts>(conf_.query_texts.cache_items_max);
        std::shared_ptr<codec::StringCodec> codec = codec::NewBrotliBase64Codec(kQueryTextLimit);
        auto provider = std::make_shared<QueryTextsProvider>(pool_, l, cache, codec);
        scrapers_.push_back(std::make_unique<QueryTextsScraper>(conf_.query_texts, pool_, l, info,
                                                                provider, cache));
      } catch (...) {
        l.Error().Err(std::current_exception()).Msg("failed to create query texts scraper");
      }
    }
    if (conf_.query_stats.enabled) {
      log::Logger l = logger_for(kQueryStatsID);
      try {
        Duration fallback = conf_.query_stats.bucket_duration;
        db::Pgx& pool = pool_;
        // The provider gets a function, not a value: it asks for the bucket time again at each
        // fetch, so the duration it reports follows the server's setting. The lambda refers to the
        // pool itself and copies the logger and fallback, so it stays valid after Build returns.
        auto provider = std::make_shared<QueryStatsProvider>(
            l, pool_, info, [&pool, l, fallback](const Context& c) {
              return GetVTLSMBucketTimeOrDefault(c, pool, l, fallback);
            });
        // The scraper's own value is read once, here, and stays fixed for its lifetime. A value
        // that is not positive makes the scraper's constructor throw, which ends in the log line
        // below.
        Duration bucket = GetVTLSMBucketTimeOrDefault(ctx, pool_, l, fallback);
        scrapers_.push_back(std::make_unique<QueryStatsScraper>(conf_.query_stats, pool_, l, info,
                                                                provider, bucket));
      } catch (...) {
        l.Error().Err(std::current_exception()).Msg("failed to create query stats scraper");
      }
    }
  }

  // The sink: called by every scraper task; origin_ is only read.
  void Send(const TimeSeries& ts) {
    try {
      sentrel_stream::v1::RunnerMessage m;
      m.set_message_id(NewUUID());
      m.set_correlation_id(NewUUID());
      auto* req = m.mutable_stats_collector()->mutable_data();
      auto* data = req->mutable_data();
      // Copied, not moved: the batch still belongs to the scraper, and the query statistics one
      // reads its last sample after the send.
      for (const auto& s : ts.samples) *data->add_samples() = s;
      data->set_type(ts.type);
      *req->mutable_origin() = origin_;
      client_.Send(m);
    } catch (...) {
      log::Error().Err(std::current_exception()).Msg("failed to send stats");
      // The scraper must learn of the failure, or it would move its start time past samples that
      // were not sent.
      throw;
    }
  }

  const config::StatsCollectorConfiguration conf_;
  db::Pgx& pool_;
  link::runner::Runner& client_;
  const sentr::model::PGInstance origin_;
  Scheduler& scheduler_;
  std::shared_ptr<db::SharedReads> shared_;
  // Scheduled passes point into these objects, so an entry must live until its handle in passes_
  // is gone.
  std::vector<std::unique_ptr<Scraper>> scrapers_;
  std::vector<Scheduler::Handle> passes_;  // declared last: stopped first
};

}  // namespace

// Reads and parses the setting in one transaction. Each failure is thrown, the missing row
// included, and choosing a default is left to GetVTLSMBucketTimeOrDefault.
Duration VTLStatMonitorSettingsProvider::GetBucketTime(const Context& ctx) {
  return db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    db::Rows rows;
    try {
      rows = tx.Query(ctx, kBucketTimeSQL);
    } catch (...) {
      throw Wrap("failed to query vtl_stat_monitor.vtlsm_bucket_time");
    }
    std::string setting;
    try {
      if (!rows.Next()) throw db::NoRowsError();
      rows.Scan(setting);
    } catch (const std::exception& e) {
      logger_.Info().Err(e).Msg(
          "Failed to fetch vtl_stat_monitor.vtlsm_bucket_time from query result.");
      throw;
    }
    rows.Close();
    Duration d;
    try {
      // The setting is a bare number taken as seconds, so the unit is added for the parser: "60"
      // becomes "60s", one minute.
      d = ParseDuration(setting + "s");
    } catch (...) {
      throw Wrap("failed to parse vtl_stat_monitor.vtlsm_bucket_time");
    }
    logger_.Trace()
        .Str("bucket_time", FormatDuration(d))
        .Msg("Read vtl_stat_monitor.vtlsm_bucket_time.");
    return d;
  });
}

Duration GetVTLSMBucketTimeOrDefault(const Context& ctx, db::Pgx& pool, const log::Logger& logger,
                                     Duration fallback) {
  // Every exception ends in the fallback, so the caller cannot tell a missing extension from a
  // failed connection; the debug line is the only trace here.
  try {
    return VTLStatMonitorSettingsProvider(logger, pool).GetBucketTime(ctx);
  } catch (...) {
    logger.Debug().Msg("vtl_stat_monitor bucket time not available, using default interval");
    return fallback;
  }
}

std::unique_ptr<StatsCollectorRunner> NewStatsCollector(
    config::StatsCollectorConfiguration conf, db::Pgx& pool, link::runner::Runner& client,
    std::string project_id, std::optional<std::string> cluster_wrapper_id,
    std::optional<std::string> group_id, sentr::model::ClusterType cluster_type,
    Scheduler& scheduler, std::shared_ptr<db::SharedReads> shared) {
  if (!conf.enabled) {
    log::Error().Msg("stats collector is disabled");
    throw Error("stats collector is disabled");
  }
  sentr::model::PGInstance origin;
  origin.set_type(cluster_type);
  origin.set_project_id(std::move(project_id));
  // A missing cluster id is set as an empty string, while a missing group id is not set at all.
  origin.set_cluster_id(cluster_wrapper_id.value_or(""));
  if (group_id) origin.set_group_id(*group_id);
  return std::make_unique<StatsCollector>(conf, pool, client, std::move(origin), scheduler,
                                          std::move(shared));
}

}  // namespace sentrel::stats
