// The server's cumulative WAL counters (pg_stat_wal) of one node as gauges.
//
// One gauge vector per counter, labelled by the statistics' last reset time
// ("stats_reset"), so that a reset shows as a new series beside the old one,
// which keeps its last value. Which counters exist depends on the server's
// major version: none before 14, eight from 14 to 17, four from 18 on.
//
// The collector owns its pool for its whole life. `Describe` and `Collect`
// may run on several threads at once; each refresh reads the view under a
// deadline of its own, independent of the scrape.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "db/pgx.h"
#include "platform/prom/collector.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::onprem {

class WalStatsCollector : public platform::prom::Collector {
 public:
  // Over a pool at hand, for a server of major version `pg_major` (14 for
  // 140005). Takes ownership of the pool.
  WalStatsCollector(std::unique_ptr<db::Pgx> pool, int pg_major, const std::string& cluster_id,
                    const std::string& resource_id, const std::string& project_id);
  ~WalStatsCollector() override;

  void Describe(const platform::prom::DescSink& out) override;
  void Collect(const platform::prom::MetricSink& out) override;
  // Closes the pool.
  void Close();

  int pg_major() const { return pg_major_; }

 private:
  void Refresh();

  std::unique_ptr<db::Pgx> pool_;
  std::string resource_id_;
  int pg_major_;
  platform::prom::GaugeVec wal_records_;
  platform::prom::GaugeVec wal_fpi_;
  platform::prom::GaugeVec wal_bytes_;
  platform::prom::GaugeVec wal_buffers_full_;
  platform::prom::GaugeVec wal_write_;
  platform::prom::GaugeVec wal_sync_;
  platform::prom::GaugeVec wal_write_time_;
  platform::prom::GaugeVec wal_sync_time_;
};

// Connects to `dsn` as "wal-stats-collector" and reads the server's version.
// Throws the connection's error, or "cannot create wal stats collector: ..."
// when the version cannot be read (the pool is closed then).
std::unique_ptr<WalStatsCollector> NewWalStatsCollector(const Context& ctx, std::string_view dsn,
                                                        const std::string& cluster_id,
                                                        const std::string& resource_id,
                                                        const std::string& project_id);

}  // namespace sentrel::metrics::onprem
