/*
 * Collects index and statistics recommendations of the halvern extension from each listed database
 * and sends them as one batch per pass. Recommendations lists the databases through pool_ and has
 * VisitDatabase open a separate pool for each, directly or, when shared_ is set, through a shared
 * read. A Visit carries samples and errors back, and Recommendations decides what to log, skip or
 * append. RecommendationsScraper runs this on its interval and carries no data from one pass to
 * the next.
 */
#include "stats/recommendations.h"

#include <fmt/format.h>

#include "base/error.h"
#include "db/pool.h"

namespace sentrel::stats {

namespace {

constexpr std::string_view kDatabasesSQL =
    "SELECT datname FROM pg_catalog.pg_database WHERE datistemplate = false AND datname != "
    "'postgres';";

// $1 to $4 must keep the order of the arguments in FetchRecommendations: pg_distro, pg_version,
// ext_version, dbname. The column aliases are the names listed in RecommendationRow::kColumns.
constexpr std::string_view kIndexSQL = R"(
SELECT NOW() AT TIME ZONE 'UTC' AS timestamp,
       jsonb_build_object('type', 'INDEX', 'pg_distro', $1::TEXT, 'pg_version', $2::TEXT,
                          'ext_version', $3::TEXT, 'dbname', $4::TEXT,
                          'index', r.index,
                          'estimated_size_in_bytes', r.estimated_size_in_bytes,
                          'estimated_pct_cost_reduction', r.estimated_pct_cost_reduction,
                          'total_cost', r.total_cost,
                          'abs_benefit', r.abs_benefit,
                          'benefited_queryids', r.benefited_queryids) AS json_data,
       '1.0'::TEXT AS json_version
FROM vtl_internals.halvern_index_recommendations(0, 0) r)";

// Takes the same four parameters and gives the same columns as kIndexSQL, so one function runs
// both. The type value tells the samples apart once they are in one batch.
constexpr std::string_view kStatisticsSQL = R"(
SELECT NOW() AT TIME ZONE 'UTC' AS timestamp,
       jsonb_build_object('type', 'STATISTIC', 'pg_distro', $1::TEXT, 'pg_version', $2::TEXT,
                          'ext_version', $3::TEXT, 'dbname', $4::TEXT,
                          'statistics', r.statistics,
                          'weight', r.weight,
                          'benefited_queryids', r.benefited_queryids) AS json_data,
       '1.0'::TEXT AS json_version
FROM vtl_internals.halvern_statistics_recommendations() r)";

struct RecommendationRow {
  WallTime timestamp;
  std::string json_data;
  std::string json_version;
  static constexpr auto kColumns = std::tuple{
      db::Column{"timestamp", &RecommendationRow::timestamp},
      db::Column{"json_data", &RecommendationRow::json_data},
      db::Column{"json_version", &RecommendationRow::json_version},
  };
};

// Samples already hold JSON text, so joining them with commas gives a JSON array: {"a":1} and
// {"b":2} become [{"a":1},{"b":2}], and no samples give [].
std::string SamplesText(const std::vector<Sample>& samples) {
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out += ",";
    out += samples[i].sample();
  }
  return out + "]";
}

// Closes the pool on every way out.
struct PoolCloser {
  db::Pgx& p;
  ~PoolCloser() { p.Close(); }
};

}  // namespace

// What a visit found; a step that failed leaves its error and ends the visit.
struct HalvernRecommendationsProvider::Visit {
  // At most one of the three errors is set, since each step runs only after the one before it
  // succeeded. An index error therefore leaves stats empty with stats_error null.
  std::exception_ptr version_error;
  std::string ext_version;
  std::exception_ptr index_error;
  std::vector<Sample> index;
  std::exception_ptr stats_error;
  std::vector<Sample> stats;
};

std::vector<std::string> HalvernRecommendationsProvider::DatabaseList(const Context& ctx) {
  return db::WithTx(ctx, pool_, [&](db::Tx& tx) {
    std::vector<std::string> names;
    db::Rows rows = tx.Query(ctx, kDatabasesSQL);
    while (rows.Next()) rows.Scan(names.emplace_back());
    return names;
  });
}

// Runs one statement in a transaction on the pool passed in, not on pool_. A row that fails to
// parse discards the rows before it as well.
std::vector<Sample> HalvernRecommendationsProvider::FetchRecommendations(
    const Context& ctx, db::Pgx& db, const std::string& dbname, const std::string& ext_version,
    std::string_view sql) {
  try {
    return db::WithTx(ctx, db, [&](db::Tx& tx) {
      std::vector<Sample> out;
      db::Rows rows =
          tx.Query(ctx, sql, {sys_info_.pg_distro, sys_info_.pg_version, ext_version, dbname});
      while (rows.Next()) {
        RecommendationRow r;
        try {
          rows.ScanRecord(r);
        } catch (...) {
          throw Wrap("failed to parse recommendations data");
        }
        out.push_back(MakeSample(r.timestamp, std::move(r.json_data), std::move(r.json_version)));
      }
      return out;
    });
  } catch (...) {
    throw Wrap("failed to fetch recommendations");
  }
}

HalvernRecommendationsProvider::Visit HalvernRecommendationsProvider::VisitDatabase(
    const Context& ctx, const std::string& dbname) {
  std::unique_ptr<db::Pgx> db;
  try {
    // A failure here is thrown instead of stored in the Visit, so it reaches the caller as an
    // exception; query failures further down are stored and cost only this database.
    db = db::Pool::Create(pool_.Config().WithDatabase(dbname));
  } catch (...) {
    throw Wrap(fmt::format("failed to connect to database {}", dbname));
  }
  // Declared after db, so it is destroyed first and closes a pool that still exists.
  PoolCloser closer{*db};
  // One deadline covers the three queries together. Opening the pool above is outside it.
  CancelableContext visit = WithTimeout(ctx, visit_deadline_);
  Visit v;
  // The inner handlers keep their errors, so the outermost catch sees only a failed version query.
  // Nesting also keeps the index results when the statistics query fails.
  try {
    v.ext_version = QueryPGExtensionVersion(visit, *db, "halvern");
    try {
      v.index = FetchRecommendations(visit, *db, dbname, v.ext_version, kIndexSQL);
      try {
        v.stats = FetchRecommendations(visit, *db, dbname, v.ext_version, kStatisticsSQL);
      } catch (...) {
        v.stats_error = std::current_exception();
      }
    } catch (...) {
      v.index_error = std::current_exception();
    }
  } catch (...) {
    v.version_error = std::current_exception();
  }
  return v;
}

TimeSeries HalvernRecommendationsProvider::Recommendations(const Context& ctx) {
  TimeSeries ts{.type = sentr::api::private_::Data::HALVERN};
  db::SharedReads::Pass pass;
  if (shared_) pass = shared_->BeginPass();
  const db::ConnConfig server = pool_.Config();
  for (const std::string& dbname : DatabaseList(ctx)) {
    std::shared_ptr<const Visit> v;
    if (!shared_) {
      v = std::make_shared<const Visit>(VisitDatabase(ctx, dbname));
    } else {
      // A visit cut short by this pass's end is this pass's alone: it leaves
      // the shared read as a failure, carrying what it found.
      struct CutShort {
        Visit visit;
      };
      std::function<Visit()> visit = [&] {
        Visit found = VisitDatabase(ctx, dbname);
        // VisitDatabase stores query errors instead of throwing them, so the end of ctx has to be
        // checked here, or a visit full of this pass's timeouts would count as a good shared
        // result. A visit that only ran into its own deadline is returned as found.
        if (ctx.Done()) throw CutShort{std::move(found)};
        return found;
      };
      try {
        // The statements' arguments are part of what is read.
        v = shared_->Read(
            ctx, pass, server,
            fmt::format("halvern {}|{}|{}", sys_info_.pg_distro, sys_info_.pg_version, dbname),
            visit);
      } catch (CutShort& c) {
        // CutShort does not derive from std::exception, so the handler below would not catch it.
        v = std::make_shared<const Visit>(std::move(c.visit));
      } catch (const std::exception&) {
        // With ctx still live the failure is real and ends the whole call. With ctx ended, a
        // private visit stores its query errors in the Visit, so what earlier databases gave can
        // still be returned.
        if (!ctx.Done()) throw;
        v = std::make_shared<const Visit>(VisitDatabase(ctx, dbname));  // ended while waiting
      }
    }
    if (v->version_error) {
      logger_.Warn()
          .Err(v->version_error)
          .Str("extension", "halvern")
          .Str("db_name", dbname)
          .Msg("Failed to query extension version");
      continue;
    }
    logger_.Debug()
        .Str("ext_name", "halvern")
        .Str("ext_version", v->ext_version)
        .Str("db_name", dbname)
        .Msg("Fetched extension version and database");
    if (v->index_error) {
      logger_.Error()
          .Err(v->index_error)
          .Str("db", dbname)
          .Msg("failed to fetch index recommendations");
      continue;
    }
    logger_.Debug()
        .Str("database", dbname)
        .Str("recommendations", SamplesText(v->index))
        .Msg("Fetched index recommendations");
    // Appended before the statistics error is looked at, so index samples survive it. They are
    // copied because the Visit is const and may be shared.
    for (const auto& s : v->index) ts.samples.push_back(s);
    if (v->stats_error) {
      logger_.Error()
          .Err(v->stats_error)
          .Str("db", dbname)
          .Msg("failed to fetch stats recommendations");
      continue;
    }
    logger_.Debug()
        .Str("database", dbname)
        .Str("recommendations", SamplesText(v->stats))
        .Msg("Fetched stats recommendations");
    for (const auto& s : v->stats) ts.samples.push_back(s);
  }
  logger_.Debug()
      .Str("ext_name", "halvern")
      .Int("samples_count", static_cast<int64_t>(ts.samples.size()))
      .Str("recommendations", SamplesText(ts.samples))
      .Msg("Recommendations read from Halvern extension");
  return ts;
}

RecommendationsScraper::RecommendationsScraper(log::Logger logger, config::Recommendations conf,
                                               std::shared_ptr<RecommendationsProvider> provider)
    : logger_(std::move(logger)), conf_(conf), provider_(std::move(provider)) {
  if (!conf_.enabled) throw Error("scraper is not enabled");
  if (conf_.interval <= Duration::zero()) throw Error("interval must be positive");
}

Scheduler::Handle RecommendationsScraper::Start(const Context& ctx, Scheduler& scheduler,
                                                const Scheduler::Lane& lane, Sink sink) {
  logger_.Info().Msg("scraper starting");
  return scheduler.Every(
      ctx, conf_.interval, [this, sink = std::move(sink)](const Context& c) { Pass(c, sink); },
      [this] { logger_.Info().Msg("scraper stopped"); }, lane);
}

// Catches failures of both the read and the sink, so neither leaves the pass. A batch the sink
// refused is not kept; the next pass reads everything anew.
void RecommendationsScraper::Pass(const Context& ctx, const Sink& sink) {
  // A pass never outlives its interval.
  CancelableContext pass_ctx = WithTimeout(ctx, conf_.interval);
  TimeSeries ts;
  try {
    ts = provider_->Recommendations(pass_ctx);
  } catch (...) {
    logger_.Error()
        .Err(std::current_exception())
        .Msg("error reading recommendation data from the database");
    return;
  }
  if (ts.samples.empty()) {
    logger_.Debug().Msg("no recommendation data to send");
    return;
  }
  try {
    sink(ts);
  } catch (...) {
    logger_.Error().Err(std::current_exception()).Msg("error sending data to sink");
  }
}

}  // namespace sentrel::stats
