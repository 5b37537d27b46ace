// What the metrics server serves passes Debian's `promtool check metrics`
// (format and naming lint).
#include "testing/promtool.h"

#include <gtest/gtest.h>

#include "metrics/default_registry.h"
#include "metrics/metrics_server.h"
#include "platform/http/client.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"
#include "platform/prom/histogram.h"
#include "platform/prom/summary.h"

namespace sentrel::metrics {
namespace {

namespace prom = platform::prom;

// Produces its samples at scrape time, as database exporters do.
class TableCollector : public prom::Collector {
 public:
  TableCollector()
      : rows_(prom::NewDesc("pg_stat_database_xact_commit_total", "Transactions committed.",
                            {"datname"}, {{"server", "db:5432"}})),
        size_(prom::NewDesc("pg_database_size_bytes", "Database size.", {"datname"})),
        wait_(prom::NewDesc("pg_lock_wait_seconds", "Lock waits.", {})) {}
  void Describe(const prom::DescSink& out) override {
    out(rows_);
    out(size_);
    out(wait_);
  }
  void Collect(const prom::MetricSink& out) override {
    for (const char* db : {"postgres", "app \"main\"\\prod\nx"}) {
      out(prom::NewConstMetric(rows_, prom::MetricType::kCounter, 42, {db}));
      out(prom::NewConstMetric(size_, prom::MetricType::kGauge, 8.5e9, {db}));
    }
    out(prom::NewConstHistogram(wait_, 7, 1.25, {{0.1, 3}, {1, 6}}));
  }

 private:
  prom::DescPtr rows_, size_, wait_;
};

std::string Scrape(prom::Gatherer& gatherer) {
  platform::probes::Readiness ready;
  MetricsServer server({.port = 0}, gatherer, ready);
  server.Start();
  auto r = platform::http::Client().Do(
      Context(), {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/metrics"});
  EXPECT_EQ(r.status, 200);
  return r.body;
}

TEST(PromtoolTest, AcceptsHistogramsSummariesEscapesAndCustomCollectors) {
  prom::Registry reg;
  auto mailbox = std::make_shared<prom::HistogramVec>(
      prom::HistogramOpts{.ns = kNamespace,
                          .subsystem = "stream",
                          .name = "mailbox_processing_time_seconds",
                          .help = "Time taken to process messages in the mailbox",
                          .buckets = prom::ExponentialBuckets(0.001, 10, 5)},
      std::vector<std::string>{"mailbox_name"});
  mailbox->WithLabelValues({"default"})->Observe(0.02);
  mailbox->WithLabelValues({"sql \"seq\"\\1\n"})->Observe(3);
  auto processed = std::make_shared<prom::CounterVec>(
      prom::Opts{.ns = kNamespace,
                 .subsystem = "stream",
                 .name = "processor_success_total",
                 .help = "total number of successful message processing operations"},
      std::vector<std::string>{"scope", "message_type"});
  processed->WithLabelValues({"p1", "*kvo_sentrel_stream.RunnerMessage_Heartbeat"})->Add(5);
  auto runners = std::make_shared<prom::Gauge>(
      prom::Opts{.ns = kNamespace,
                 .subsystem = "stream",
                 .name = "connection_manager_current_runners",
                 .help = "current number of runners in the connection manager"});
  auto rpc = std::make_shared<prom::Summary>(
      prom::SummaryOpts{.ns = kNamespace,
                        .name = "rpc_duration_seconds",
                        .help = "RPC latency.",
                        .objectives = {{0.5, 0.05}, {0.99, 0.001}}});
  for (int i = 1; i <= 100; ++i) rpc->Observe(i / 100.0);
  reg.MustRegister({mailbox, processed, runners, rpc, std::make_shared<TableCollector>()});

  std::string body = Scrape(reg);
  for (const char* want :
       {"kvo_sentrel_stream_mailbox_processing_time_seconds_bucket{mailbox_name=",
        "pg_stat_database_xact_commit_total{datname=\"app \\\"main\\\"",
        "kvo_sentrel_rpc_duration_seconds{quantile=\"0.99\"}",
        "pg_lock_wait_seconds_bucket{le=\"+Inf\"} 7"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  auto promtool = testing::PromtoolCheckMetrics(body);
  EXPECT_EQ(promtool.status, 0) << promtool.output << "\n" << body;
  EXPECT_EQ(promtool.output, "");
}

TEST(PromtoolTest, AcceptsTheDefaultRegistry) {
  auto promtool = testing::PromtoolCheckMetrics(Scrape(DefaultRegistry()));
  EXPECT_EQ(promtool.status, 0) << promtool.output;
}

}  // namespace
}  // namespace sentrel::metrics
