/*
 * Reads pg_stat_wal when scraped, on servers that have it, and exports its counters as gauges. The
 * factory opens the pool, asks for the server version and hands both to the collector. Collect
 * first calls Refresh, which runs the query that fits the major version and sets the gauges, and
 * then passes the vectors on. The version limits appear in Describe, Refresh and Collect and have
 * to agree, or a metric would be exported undescribed or left unfilled.
 */
#include "metrics/onprem/wal_stats_collector.h"

#include "db/connect.h"
#include "db/inspect/server_version.h"
#include "log/log.h"

namespace sentrel::metrics::onprem {
namespace {

using namespace std::chrono_literals;
namespace prom = platform::prom;

constexpr Duration kRefreshTimeout = 5s;

// From version 18 on the view has no write and sync columns, so naming them would make the query
// fail. The columns stand in the order in which Refresh scans them. A null stats_reset becomes an
// empty string, which can serve as a label value.
constexpr std::string_view kWalStats18 = R"sql(
SELECT wal_records, wal_fpi, wal_bytes, wal_buffers_full, COALESCE(stats_reset::text, '')
FROM pg_catalog.pg_stat_wal)sql";

constexpr std::string_view kWalStats14 = R"sql(
SELECT wal_records, wal_fpi, wal_bytes, wal_buffers_full, wal_write, wal_sync,
       wal_write_time, wal_sync_time, COALESCE(stats_reset::text, '')
FROM pg_catalog.pg_stat_wal)sql";

prom::Opts WalOpts(const std::string& name, const std::string& help, const std::string& cluster_id,
                   const std::string& resource_id, const std::string& project_id) {
  // Namespace, subsystem and name join to metric names such as tqs_collector_wal_records.
  return prom::Opts{.ns = "tqs",
                    .subsystem = "collector",
                    .name = name,
                    .help = help,
                    .const_labels = {{"sentrel_resource_id", resource_id},
                                     {"sentrel_clusterwrapper_name", cluster_id},
                                     {"sentrel_project_id", project_id}}};
}

}  // namespace

// Takes cluster_id, resource_id and project_id from the scope where it is expanded, here the
// constructor's parameters, and is undefined again right after the constructor.
#define SENTREL_WAL_VEC(name, help) \
  prom::GaugeVec(WalOpts(name, help, cluster_id, resource_id, project_id), {"stats_reset"})

// All eight vectors are built whatever the version; Describe and Collect decide which of them are
// passed on.
WalStatsCollector::WalStatsCollector(std::unique_ptr<db::Pgx> pool, int pg_major,
                                     const std::string& cluster_id, const std::string& resource_id,
                                     const std::string& project_id)
    : pool_(std::move(pool)),
      resource_id_(resource_id),
      pg_major_(pg_major),
      wal_records_(SENTREL_WAL_VEC("wal_records",
                                   "Total number of WAL records generated. Only available on PG "
                                   "14+")),
      wal_fpi_(SENTREL_WAL_VEC(
          "wal_fpi", "Total number of WAL full page images generated. Only available on PG 14+")),
      wal_bytes_(SENTREL_WAL_VEC("wal_bytes",
                                 "Total amount of WAL generated in bytes. Only available on PG "
                                 "14+")),
      wal_buffers_full_(SENTREL_WAL_VEC("wal_buffers_full",
                                        "Number of times WAL data was written to disk because WAL "
                                        "buffers became full. Only available on PG 14+")),
      wal_write_(SENTREL_WAL_VEC("wal_write",
                                 "Number of times WAL buffers were written out to disk via "
                                 "XLogWrite request. Only available on PG 14 to 17.")),
      wal_sync_(SENTREL_WAL_VEC("wal_sync",
                                "Number of times WAL files were synced to disk via "
                                "issue_xlog_fsync request. Only available on PG 14 to 17.")),
      wal_write_time_(SENTREL_WAL_VEC(
          "wal_write_time",
          "Total time spent writing WAL buffers to disk via XLogWrite request, in milliseconds. "
          "Only available on PG 14 to 17.")),
      wal_sync_time_(SENTREL_WAL_VEC(
          "wal_sync_time",
          "Total time spent syncing WAL files to disk via issue_xlog_fsync request, in "
          "milliseconds. Only available on PG 14 to 17.")) {}

#undef SENTREL_WAL_VEC

WalStatsCollector::~WalStatsCollector() { Close(); }

void WalStatsCollector::Close() {
  // pool_ stays set, so an explicit Close followed by destruction calls the pool's Close twice.
  if (pool_) pool_->Close();
}

void WalStatsCollector::Describe(const prom::DescSink& out) {
  if (pg_major_ < 14) return;
  wal_records_.Describe(out);
  wal_fpi_.Describe(out);
  wal_bytes_.Describe(out);
  wal_buffers_full_.Describe(out);
  if (pg_major_ > 17) return;
  wal_write_.Describe(out);
  wal_sync_.Describe(out);
  wal_write_time_.Describe(out);
  wal_sync_time_.Describe(out);
}

void WalStatsCollector::Refresh() {
  // Collect receives no context to pass on, so the deadline is based on the background context.
  auto ctx = WithTimeout(Context::Background(), kRefreshTimeout);
  const bool four = pg_major_ >= 18;
  db::Rows rows = pool_->Query(ctx, four ? kWalStats18 : kWalStats14);
  // Without a row the gauges keep their values, and Collect goes on to export them.
  if (!rows.Next()) return;
  int64_t records = 0, fpi = 0, bytes = 0, buffers_full = 0, write = 0, sync = 0;
  double write_time = 0, sync_time = 0;
  std::string reset;
  if (four) {
    rows.Scan(records, fpi, bytes, buffers_full, reset);
  } else {
    rows.Scan(records, fpi, bytes, buffers_full, write, sync, write_time, sync_time, reset);
  }
  // The values are in local variables by now, so the result can be released before the gauges are
  // set.
  rows.Close();
  // A double holds whole numbers exactly up to 2^53; larger counts may be rounded.
  wal_records_.WithLabelValues({reset})->Set(static_cast<double>(records));
  wal_fpi_.WithLabelValues({reset})->Set(static_cast<double>(fpi));
  wal_bytes_.WithLabelValues({reset})->Set(static_cast<double>(bytes));
  wal_buffers_full_.WithLabelValues({reset})->Set(static_cast<double>(buffers_full));
  if (four) return;
  wal_write_.WithLabelValues({reset})->Set(static_cast<double>(write));
  wal_sync_.WithLabelValues({reset})->Set(static_cast<double>(sync));
  wal_write_time_.WithLabelValues({reset})->Set(write_time);
  wal_sync_time_.WithLabelValues({reset})->Set(sync_time);
}

void WalStatsCollector::Collect(const prom::MetricSink& out) {
  // Before version 14 the view does not exist, so no query is tried.
  if (pg_major_ < 14) return;
  try {
    Refresh();
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("resource_id", resource_id_).Msg("cannot collect WAL stats");
    // Nothing is exported after a failed refresh, so that old values do not pass for current ones.
    return;
  }
  wal_records_.Collect(out);
  wal_fpi_.Collect(out);
  wal_bytes_.Collect(out);
  wal_buffers_full_.Collect(out);
  if (pg_major_ > 17) return;
  wal_write_.Collect(out);
  wal_sync_.Collect(out);
  wal_write_time_.Collect(out);
  wal_sync_time_.Collect(out);
}

std::unique_ptr<WalStatsCollector> NewWalStatsCollector(const Context& ctx, std::string_view dsn,
                                                        const std::string& cluster_id,
                                                        const std::string& resource_id,
                                                        const std::string& project_id) {
  std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "wal-stats-collector");
  int num = 0;
  try {
    num = db::inspect::FetchServerVersionNum(ctx, *pool);
  } catch (...) {
    // The cause is captured before the pool is closed and is given to Wrap explicitly.
    auto cause = std::current_exception();
    pool->Close();
    throw Wrap("cannot create wal stats collector", cause);
  }
  // Integer division leaves the major version: 170002 / 10000 = 17.
  return std::make_unique<WalStatsCollector>(std::move(pool), num / 10000, cluster_id, resource_id,
                                             project_id);
}

}  // namespace sentrel::metrics::onprem
