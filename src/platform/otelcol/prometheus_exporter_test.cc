// The prometheus exporter: what its store keeps of OTLP points (delta
// accumulation, its series limit) and how the exporter forgets expired
// series without being scraped.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/client.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/prometheus_names.h"
#include "testing/fake_clock.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/process.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kSecondNs = 1'000'000'000;

// One data point of a sum, as a sender fills it in.
struct SumPoint {
  otlp_metrics::AggregationTemporality temporality;
  uint64_t start_s, time_s;  // Unix seconds; 0 when left out
  double value;
};

otlp_metrics::MetricsData SumOf(const std::string& name, bool monotonic, const SumPoint& p) {
  otlp_metrics::MetricsData d;
  auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name(name);
  m->mutable_sum()->set_is_monotonic(monotonic);
  m->mutable_sum()->set_aggregation_temporality(p.temporality);
  auto* dp = m->mutable_sum()->add_data_points();
  dp->set_start_time_unix_nano(p.start_s * kSecondNs);
  dp->set_time_unix_nano(p.time_s * kSecondNs);
  dp->set_as_double(p.value);
  return d;
}

// Gauges of one metric, one series per value of the attribute "i".
otlp_metrics::MetricsData GaugesOf(const std::string& name, std::vector<int> is, double value) {
  otlp_metrics::MetricsData d;
  auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name(name);
  for (int i : is) {
    auto* dp = m->mutable_gauge()->add_data_points();
    dp->set_as_double(value);
    auto* a = dp->add_attributes();
    a->set_key("i");
    a->mutable_value()->set_int_value(i);
  }
  return d;
}

SeriesStore::Options StoreOptions(size_t max_series = SeriesStore::kDefaultMaxSeries) {
  return {.max_series = max_series, .log = log::Default()};
}

// "name{labels}" of every series the store serves, for comparison.
std::vector<std::string> SeriesNames(SeriesStore& store) {
  std::vector<std::string> out;
  for (const auto& f : store.Families(TimePoint{})) {
    for (const auto& m : f.metrics) {
      std::string labels;
      for (const auto& l : m.labels)
        labels += fmt::format("{}{}={}", labels.empty() ? "" : ",", l.name, l.value);
      out.push_back(fmt::format("{}{{{}}}", f.name, labels));
    }
  }
  return out;
}

constexpr auto kDelta = otlp_metrics::AGGREGATION_TEMPORALITY_DELTA;
constexpr auto kCumulative = otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;

TEST(SeriesStoreTest, ServesMonotonicSumsAsTheirCumulativeTotal) {
  struct Case {
    const char* name;
    std::vector<SumPoint> points;  // one request each, in this order
    double total;
  };
  const Case cases[] = {
      {"deltas end to end", {{kDelta, 0, 10, 5}, {kDelta, 10, 20, 5}, {kDelta, 20, 30, 5}}, 15},
      {"deltas after a gap", {{kDelta, 0, 10, 5}, {kDelta, 20, 30, 5}}, 10},
      {"deltas without times", {{kDelta, 0, 0, 5}, {kDelta, 0, 0, 5}, {kDelta, 0, 0, 5}}, 15},
      {"a repeated delta", {{kDelta, 0, 10, 5}, {kDelta, 10, 20, 5}, {kDelta, 10, 20, 5}}, 10},
      {"a late delta", {{kDelta, 0, 10, 5}, {kDelta, 20, 30, 5}, {kDelta, 10, 20, 5}}, 10},
      {"a delta that starts over",
       {{kDelta, 0, 10, 5}, {kDelta, 10, 20, 5}, {kDelta, 15, 25, 3}},
       3},
      {"cumulative points", {{kCumulative, 0, 10, 5}, {kCumulative, 0, 20, 7}}, 7},
      {"a delta after cumulative points",
       {{kCumulative, 0, 10, 100}, {kDelta, 10, 20, 5}, {kDelta, 20, 30, 5}},
       10},
      {"a cumulative point after deltas", {{kDelta, 0, 10, 5}, {kCumulative, 0, 20, 7}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesStore store(StoreOptions());
    for (const auto& p : c.points) store.Update(SumOf("db.commits", true, p), TimePoint{});
    auto families = store.Families(TimePoint{});
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].name, "db_commits_total");
    EXPECT_EQ(families[0].type, prom::MetricType::kCounter);
    ASSERT_EQ(families[0].metrics.size(), 1u);
    EXPECT_EQ(families[0].metrics[0].value, c.total);
  }
}

TEST(SeriesStoreTest, AddsUpDeltaHistogramsOverTheSameBounds) {
  auto histogram = [](std::vector<double> bounds, std::vector<uint64_t> counts, double sum,
                      uint64_t start_s, uint64_t time_s) {
    otlp_metrics::MetricsData d;
    auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
    m->set_name("query.seconds");
    m->mutable_histogram()->set_aggregation_temporality(kDelta);
    auto* dp = m->mutable_histogram()->add_data_points();
    for (double b : bounds) dp->add_explicit_bounds(b);
    uint64_t n = 0;
    for (uint64_t c : counts) {
      dp->add_bucket_counts(c);
      n += c;
    }
    dp->set_count(n);
    dp->set_sum(sum);
    dp->set_start_time_unix_nano(start_s * kSecondNs);
    dp->set_time_unix_nano(time_s * kSecondNs);
    return d;
  };
  auto only = [](SeriesStore& store) {
    auto families = store.Families(TimePoint{});
    EXPECT_EQ(families.size(), 1u);
    EXPECT_EQ(families.at(0).metrics.size(), 1u);
    return families.at(0).metrics.at(0);
  };
  auto buckets = [](const prom::Metric& m) {
    std::vector<std::pair<double, uint64_t>> out;
    for (const auto& b : m.buckets) out.emplace_back(b.upper_bound, b.cumulative_count);
    return out;
  };
  SeriesStore store(StoreOptions());
  store.Update(histogram({1, 5}, {1, 2, 3}, 10, 0, 10), TimePoint{});
  store.Update(histogram({1, 5}, {0, 1, 1}, 4, 10, 20), TimePoint{});
  store.Update(histogram({1, 5}, {9, 9, 9}, 99, 0, 10), TimePoint{});  // late: dropped
  prom::Metric m = only(store);
  EXPECT_EQ(m.sample_count, 8u);
  EXPECT_EQ(m.sample_sum, 14);
  EXPECT_THAT(buckets(m), ElementsAre(std::pair{1.0, 1u}, std::pair{5.0, 4u}));

  // Counts over other bounds start the series over.
  store.Update(histogram({2}, {1, 1}, 3, 20, 30), TimePoint{});
  m = only(store);
  EXPECT_EQ(m.sample_count, 2u);
  EXPECT_EQ(m.sample_sum, 3);
  EXPECT_THAT(buckets(m), ElementsAre(std::pair{2.0, 1u}));
}

TEST(SeriesStoreTest, DropsNonMonotonicDeltaSumsWithOneWarningPerMetric) {
  testing::LogCapture logs;
  SeriesStore store(StoreOptions());
  for (uint64_t t = 1; t <= 3; ++t) {
    store.Update(SumOf("queue.change", false, {kDelta, t - 1, t, 2}), TimePoint{});
    store.Update(SumOf("pool.change", false, {kDelta, t - 1, t, -1}), TimePoint{});
    store.Update(SumOf("queue.length", false, {kCumulative, 0, t, 4}), TimePoint{});
  }
  EXPECT_THAT(SeriesNames(store), ElementsAre("queue_length{}"));
  EXPECT_THAT(
      logs.Values("Dropping a non-monotonic delta sum: Prometheus has no type for it", "metric"),
      UnorderedElementsAre("queue.change", "pool.change"));
}

TEST(SeriesStoreTest, HoldsAtMostItsLimitAndNamesEachMetricOnce) {
  testing::LogCapture logs;
  const std::string warning =
      "Series limit reached; dropping the points of new series of the metric";
  SeriesStore store(StoreOptions(3));
  store.Update(GaugesOf("a", {0, 1}, 1), TimePoint{});
  store.Update(GaugesOf("b", {0, 1, 2}, 1), TimePoint{});
  store.Update(GaugesOf("b", {0, 1, 2}, 2), TimePoint{});  // the held series still take points
  store.Update(GaugesOf("d", {0}, 1), TimePoint{});
  EXPECT_EQ(store.size(), 3u);
  auto families = store.Families(TimePoint{});
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[1].name, "b");
  ASSERT_EQ(families[1].metrics.size(), 1u);
  EXPECT_EQ(families[1].metrics[0].value, 2);
  EXPECT_THAT(logs.Values(warning, "metric"), UnorderedElementsAre("b", "d"));

  // Once expiry brings the store under its limit, it takes new series and
  // names a metric again when the limit is reached again.
  TimePoint later = TimePoint{} + std::chrono::minutes(1);
  EXPECT_EQ(store.Expire(later), 3u);
  EXPECT_EQ(store.size(), 0u);
  store.Update(GaugesOf("b", {0, 1, 2, 3}, 3), later);
  EXPECT_THAT(SeriesNames(store), ElementsAre("b{i=0}", "b{i=1}", "b{i=2}"));
  EXPECT_THAT(logs.Values(warning, "metric"), UnorderedElementsAre("b", "d", "b"));
}

// Series of one metric of `kind`, one per value of the attribute "i", each
// with a label value of `pad` bytes that the text escapes a fifth of.
otlp_metrics::MetricsData SeriesOf(const std::string& kind, int from, int to, size_t pad,
                                   double value) {
  otlp_metrics::MetricsData d;
  auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("db." + kind);
  std::string padding;
  while (padding.size() < pad) padding += "ab\"\n\\";
  padding.resize(pad);
  auto attributes = [&](auto* dp, int i) {
    auto* a = dp->add_attributes();
    a->set_key("i");
    a->mutable_value()->set_int_value(i);
    auto* p = dp->add_attributes();
    p->set_key("query");
    p->mutable_value()->set_string_value(padding);
  };
  for (int i = from; i < to; ++i) {
    if (kind == "gauge") {
      auto* dp = m->mutable_gauge()->add_data_points();
      dp->set_as_double(value);
      attributes(dp, i);
    } else if (kind == "histogram") {
      m->mutable_histogram()->set_aggregation_temporality(kCumulative);
      auto* dp = m->mutable_histogram()->add_data_points();
      for (int b = 0; b < 10; ++b) {
        dp->add_explicit_bounds(b * 0.123456789);
        dp->add_bucket_counts(1'000'000'000'000 + b);
      }
      dp->add_bucket_counts(1);
      dp->set_count(10'000'000'000'001);
      dp->set_sum(value);
      attributes(dp, i);
    } else {
      auto* dp = m->mutable_summary()->add_data_points();
      for (double q : {0.5, 0.9, 0.99}) {
        auto* v = dp->add_quantile_values();
        v->set_quantile(q);
        v->set_value(value / 3.0);
      }
      dp->set_count(1'000'000'000'000);
      dp->set_sum(value);
      attributes(dp, i);
    }
  }
  return d;
}

// Series with long label values fill the store long before its series
// limit: their text is what it bounds, and a scrape's text stays within it.
TEST(SeriesStoreTest, HoldsTheTextOfItsSeriesWithinItsBytes) {
  const std::string warning =
      "Series byte limit reached; dropping the points of new series of the metric";
  for (const char* kind : {"gauge", "histogram", "summary"}) {
    SCOPED_TRACE(kind);
    testing::LogCapture logs;
    SeriesStore::Options options = StoreOptions();
    options.max_bytes = 256 << 10;
    options.send_timestamps = true;
    SeriesStore store(options);
    for (int from = 0; from < 1000; from += 100) {
      store.Update(SeriesOf(kind, from, from + 100, 1000, 1.0 / 3), TimePoint{});
    }
    EXPECT_LT(store.size(), 1000u);
    std::string text = store.Text(TimePoint{});
    EXPECT_LE(text.size(), options.max_bytes);
    // Not far from it either: the bound is what the text takes.
    EXPECT_GE(text.size(), options.max_bytes / 2);
    EXPECT_LE(text.size(), store.bytes());
    EXPECT_THAT(logs.Values(warning, "metric"), ElementsAre(std::string("db.") + kind));
    // The held series still take points.
    store.Update(SeriesOf(kind, 0, 1, 1000, 7), TimePoint{});
    EXPECT_THAT(store.Text(TimePoint{}), HasSubstr(" 7"));
  }
}

std::string ScrapeExporter(int port) {
  http::Client client;
  return client
      .Do(Context::Background(), {"GET", fmt::format("http://127.0.0.1:{}/metrics", port), {}, {}})
      .body;
}

// Sends one scrape over a connection with a small receive buffer and reads
// nothing of the answer until it is destroyed.
class StalledClient {
 public:
  explicit StalledClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string_view get = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
      ADD_FAILURE() << "scrape not sent";
    }
  }
  ~StalledClient() { ::close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  // Whether the first bytes of the answer came.
  bool AnswerArrives() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  // Reads what the server sent before it closed the connection: true when
  // it closed it short of `whole` bytes.
  bool ClosedAfterWhatItWasSent(size_t whole) {
    size_t got = 0;
    char buf[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) return false;  // still open
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got < whole;
      got += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class PrometheusExporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Exporter> Make(PrometheusExporterOptions options) {
    options.clock = &clock_;
    return PrometheusExporterFactory(options)->CreateExporter(
        ComponentEnv{ComponentID::Parse("prometheus"), log::Default(), nullptr},
        json::Json{{"endpoint", fmt::format("127.0.0.1:{}", port_)}, {"metric_expiration", "1m"}});
  }
  static Telemetry Metrics(otlp_metrics::MetricsData d) {
    Telemetry t;
    t.metrics = std::move(d);
    return t;
  }

  testing::FakeClock clock_;
  int port_ = testing::FreePort();
};

TEST_F(PrometheusExporterTest, ForgetsExpiredSeriesWithoutAScrape) {
  auto exporter = Make({.max_series = 2});
  exporter->Start(Context::Background());
  TimePoint start = clock_.Now();
  clock_.WaitForSleepers(1);  // the sweeper waits for its first tick
  exporter->Consume(Context::Background(), Metrics(GaugesOf("a", {0, 1}, 1)));
  clock_.Advance(std::chrono::seconds(61));
  // The sweeper sleeps towards a later tick only once it has swept.
  clock_.WaitForSleeperUntil(start + std::chrono::seconds(62));
  // Had the expired series stayed, the limit would keep these out.
  exporter->Consume(Context::Background(), Metrics(GaugesOf("a", {2, 3}, 1)));
  std::string body = ScrapeExporter(port_);
  EXPECT_THAT(body, HasSubstr("a{i=\"2\"} 1"));
  EXPECT_THAT(body, HasSubstr("a{i=\"3\"} 1"));
  EXPECT_THAT(body, Not(HasSubstr("a{i=\"0\"}")));
  exporter->Shutdown();  // joins the sweeper
}

// A scrape whose client does not read holds the rendering it was given;
// while it does, later scrapes share the rendering after it rather than
// make more, and once it is gone the next scrape shows the store as it is.
TEST_F(PrometheusExporterTest, ScrapesShareOneRenderingWhileAnEarlierOneIsStillSent) {
  auto exporter = Make({});
  exporter->Start(Context::Background());
  // Far more text than the socket buffers of a client that never reads.
  exporter->Consume(Context::Background(), Metrics(SeriesOf("gauge", 0, 2000, 4000, 1)));
  auto stalled_scrape = [&] {
    auto client = std::make_unique<StalledClient>(port_);
    EXPECT_TRUE(client->AnswerArrives());  // the rendering is on its way
    return client;
  };
  auto first = stalled_scrape();
  exporter->Consume(Context::Background(), Metrics(GaugesOf("b", {0}, 1)));
  EXPECT_THAT(ScrapeExporter(port_), HasSubstr("b{i=\"0\"} 1"));
  auto second = stalled_scrape();
  exporter->Consume(Context::Background(), Metrics(GaugesOf("c", {0}, 1)));
  std::string shared = ScrapeExporter(port_);
  EXPECT_THAT(shared, HasSubstr("b{i=\"0\"} 1"));
  EXPECT_THAT(shared, Not(HasSubstr("c{i=\"0\"} 1")));

  first.reset();
  std::string fresh;
  for (int i = 0; i < 200 && fresh.find("c{i=\"0\"} 1") == std::string::npos; ++i) {
    fresh = ScrapeExporter(port_);
  }
  EXPECT_THAT(fresh, HasSubstr("c{i=\"0\"} 1"));
  second.reset();  // else the shut-down waits for its write to time out
  exporter->Shutdown();
}

// A scraper that keeps reading gets an exposition whole however long it
// takes past the write time-out; one that stops reading is cut.
TEST_F(PrometheusExporterTest, AScraperThatKeepsReadingGetsALargeExpositionWhole) {
  auto exporter = Make({.max_bytes = size_t{48} << 20});
  exporter->Start(Context::Background());
  for (int from = 0; from < 24'000; from += 1'000) {
    exporter->Consume(Context::Background(),
                      Metrics(SeriesOf("gauge", from, from + 1'000, 1'000, 1)));
  }
  auto stalled = std::make_unique<StalledClient>(port_);
  ASSERT_TRUE(stalled->AnswerArrives());
  // 4 MB/s: some 8 s for the whole text, past the write time-out of 5 s.
  testing::Process curl(
      {{"/usr/bin/curl", "-sS", "--max-time", "30", "--limit-rate", "4000000", "-o", "/dev/null",
        "-w", "%{size_download} %{http_code}", fmt::format("http://127.0.0.1:{}/metrics", port_)}});
  ASSERT_EQ(curl.Wait(std::chrono::seconds(40)), 0) << ::testing::PrintToString(curl.StderrLines());
  auto out = curl.StdoutLines();
  ASSERT_EQ(out.size(), 1u);
  size_t bytes = std::stoull(out[0]);
  EXPECT_GE(bytes, 33'000'000u) << out[0];
  EXPECT_THAT(out[0], ::testing::EndsWith(" 200"));
  // The one that stopped was cut meanwhile.
  EXPECT_TRUE(stalled->ClosedAfterWhatItWasSent(bytes));
  stalled.reset();
  exporter->Shutdown();
}

TEST_F(PrometheusExporterTest, ServesDeltaSumsAsACounterOfTheirTotal) {
  auto exporter = Make({});
  exporter->Start(Context::Background());
  for (uint64_t t = 1; t <= 3; ++t) {
    exporter->Consume(Context::Background(),
                      Metrics(SumOf("db.commits", true, {kDelta, t - 1, t, 5})));
  }
  std::string body = ScrapeExporter(port_);
  EXPECT_THAT(body, HasSubstr("# TYPE db_commits_total counter\ndb_commits_total 15\n"));
  exporter->Shutdown();
}

}  // namespace
}  // namespace sentrel::platform::otelcol
