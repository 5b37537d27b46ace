// Helpers of the exporter's PostgreSQL tests: samples gathered into an
// exposition, and SQL run on the side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "db/connect.h"
#include "metrics/sqlexporter/server.h"
#include "platform/prom/registry.h"
#include "platform/prom/text_format.h"
#include "testing/promtool.h"

namespace sentrel::metrics::sqlexporter {

// Serves one server's scrape as a collector.
class ServerScrape : public platform::prom::Collector {
 public:
  explicit ServerScrape(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  void Describe(const platform::prom::DescSink&) override {}
  void Collect(const platform::prom::MetricSink& out) override {
    server_->Collect(Context::Background(), out);
  }

 private:
  std::shared_ptr<Server> server_;
};

// Gathers `collector` once and encodes the text exposition; the gathering
// must be consistent.
inline std::string Expose(std::shared_ptr<platform::prom::Collector> collector) {
  platform::prom::Registry registry;
  registry.Register(std::move(collector));
  auto gathered = registry.Gather();
  for (const auto& e : gathered.errors) ADD_FAILURE() << "gather: " << e;
  return platform::prom::EncodeText(gathered.families);
}

// promtool finds nothing to complain about, except the suffixes of the
// exporter's own counts, whose names are fixed ("scrape_error_count" and
// friends are what dashboards of this exporter read).
inline void ExpectPromtoolClean(const std::string& exposition) {
  auto result = testing::PromtoolCheckMetrics(exposition);
  if (result.status == 0) return;
  EXPECT_EQ(result.status, 3) << result.output << "\n" << exposition;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    std::string line = result.output.substr(start, end - start);
    start = end == std::string::npos ? result.output.size() : end + 1;
    std::string name = line.substr(0, line.find(' '));
    bool own = (name.find("_exporter_") != std::string::npos && name.ends_with("_count")) ||
               name.ends_with("_exporter_scrape_total_count");
    EXPECT_TRUE(own) << "promtool: " << line;
  }
}

// Runs `sql` on a connection of its own.
inline void RunSQL(const std::string& dsn, const std::string& sql) {
  auto pool = db::Connect(Context::Background(), dsn, "sentrel-test");
  pool->Exec(Context::Background(), sql);
  pool->Close();
}

}  // namespace sentrel::metrics::sqlexporter
