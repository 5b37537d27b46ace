/*
 * Checks the exposition text character by character, mostly by registering metrics and scraping
 * the registry, so the sorting and checks done by Gather are part of what is tested. FormatFloat
 * is also tested on its own.
 */
#include "platform/prom/text_format.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/prom/counter.h"
#include "platform/prom/histogram.h"
#include "platform/prom/summary.h"

namespace sentrel::platform::prom {
namespace {

class ListCollector : public Collector {
 public:
  explicit ListCollector(std::vector<CollectedMetric> metrics) : metrics_(std::move(metrics)) {}
  // Describing nothing keeps the registry from comparing descriptors, so a test can register
  // samples that clash.
  void Describe(const DescSink&) override {}
  void Collect(const MetricSink& out) override {
    for (const auto& m : metrics_) out(m);
  }

 private:
  std::vector<CollectedMetric> metrics_;
};

TEST(TextFormatTest, WritesEveryTypeWithEscapes) {
  Registry reg;
  auto requests = std::make_shared<CounterVec>(
      Opts{.ns = "kvo_sentrel", .name = "requests_total", .help = "Requests \\ served\nso far."},
      std::vector<std::string>{"path"});
  // The raw label value holds a backslash, a double quote and a newline, the three characters that
  // need an escape.
  requests->WithLabelValues({"a\\b\"c\nd"})->Add(3);
  auto latency = std::make_shared<Histogram>(
      HistogramOpts{.name = "latency_seconds", .help = "Latency.", .buckets = {0.1, 1}});
  // Against the bounds 0.1 and 1, the first value falls in the first bucket, the second in the
  // next and the third above both. The cumulative counts are therefore 1, 2 and 3, and the sum is
  // 5.55.
  latency->Observe(0.05);
  latency->Observe(0.5);
  latency->Observe(5);
  // No objectives are set, so only the sum and count lines are expected.
  auto sizes = std::make_shared<Summary>(SummaryOpts{.name = "size_bytes", .help = "Sizes."});
  sizes->Observe(100);
  auto temp = NewDesc("temp", "T.", {"room"}, {{"site", "x"}});
  // "hall" is handed over before "attic", but the expected text has "attic" first because Gather
  // sorts samples by labels.
  CollectedMetric stamped = NewConstMetric(temp, MetricType::kUntyped, -INFINITY, {"hall"});
  // Only this sample carries a timestamp, so only its line ends with a third field.
  stamped.metric.timestamp_ms = 1700000000123;
  reg.MustRegister({requests, latency, sizes,
                    std::make_shared<ListCollector>(std::vector<CollectedMetric>{
                        stamped, NewConstMetric(temp, MetricType::kUntyped, NAN, {"attic"})})});

  ScrapeResponse r = Scrape(reg);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.body,
            "# HELP kvo_sentrel_requests_total Requests \\\\ served\\nso far.\n"
            "# TYPE kvo_sentrel_requests_total counter\n"
            "kvo_sentrel_requests_total{path=\"a\\\\b\\\"c\\nd\"} 3\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 1\n"
            "latency_seconds_bucket{le=\"1\"} 2\n"
            "latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "latency_seconds_sum 5.55\n"
            "latency_seconds_count 3\n"
            "# HELP size_bytes Sizes.\n"
            "# TYPE size_bytes summary\n"
            "size_bytes_sum 100\n"
            "size_bytes_count 1\n"
            "# HELP temp T.\n"
            "# TYPE temp untyped\n"
            "temp{room=\"attic\",site=\"x\"} NaN\n"
            "temp{room=\"hall\",site=\"x\"} -Inf 1700000000123\n");
}

// One registry is scraped twice: first with a consistent summary, then after a gauge with the same
// descriptor has joined it.
TEST(TextFormatTest, SummaryQuantilesAndGatherErrors) {
  Registry reg;
  auto desc = NewDesc("rpc_seconds", "RPC.", {});
  reg.Register(std::make_shared<ListCollector>(
      std::vector<CollectedMetric>{NewConstSummary(desc, 4, 2.5, {{0.5, 0.25}, {0.99, 1.5}})}));
  EXPECT_EQ(Scrape(reg).body,
            "# HELP rpc_seconds RPC.\n"
            "# TYPE rpc_seconds summary\n"
            "rpc_seconds{quantile=\"0.5\"} 0.25\n"
            "rpc_seconds{quantile=\"0.99\"} 1.5\n"
            "rpc_seconds_sum 2.5\n"
            "rpc_seconds_count 4\n");

  // Registration succeeds because the collector describes nothing; the clash shows only when the
  // samples are merged.
  reg.Register(std::make_shared<ListCollector>(
      std::vector<CollectedMetric>{NewConstMetric(desc, MetricType::kGauge, 1)}));
  ScrapeResponse r = Scrape(reg);
  EXPECT_EQ(r.status, 500);
  // Unchecked collectors run in the order they were registered, so the summary sets the family's
  // type and the gauge is the sample reported.
  EXPECT_NE(r.body.find("should be a summary"), std::string::npos) << r.body;
}

TEST(TextFormatTest, FloatsReadBackExactly) {
  // The expected texts show when the exponent form wins by being shorter: 1e21 takes 5 characters
  // instead of 22 digits, while 123456789 stays plain. Exponents have at least two digits, hence
  // "1e-07".
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},        {1, "1"},           {-2.5, "-2.5"},
               {0.1, "0.1"},    {1e-7, "1e-07"},    {123456789, "123456789"},
               {1e21, "1e+21"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
  EXPECT_EQ(FormatFloat(NAN), "NaN");
  // A third has no exact decimal form, so this checks that enough digits are written for the same
  // double to be read back.
  double third = 1.0 / 3;
  EXPECT_EQ(std::stod(FormatFloat(third)), third);
}

}  // namespace
}  // namespace sentrel::platform::prom
