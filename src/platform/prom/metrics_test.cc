/*
 * Exercises the metric types through their public calls: update, write a sample, compare. Tables
 * of named cases cover the inputs that must throw, so a failure prints the case that did not.
 * Summary ageing runs on a fake clock and the quantile test on a fixed shuffle seed, which keeps
 * both independent of real time and chance. The last test updates shared metrics from several
 * threads and checks the exact totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include "base/error.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"
#include "platform/prom/histogram.h"
#include "platform/prom/summary.h"
#include "testing/fake_clock.h"

namespace sentrel::platform::prom {
namespace {

// Keeps the samples in the order the collector emits them, which the vector test relies on.
std::vector<CollectedMetric> CollectAll(Collector& c) {
  std::vector<CollectedMetric> out;
  c.Collect([&](CollectedMetric m) { out.push_back(std::move(m)); });
  return out;
}

TEST(CounterTest, CountsUpAndRefusesToDecrease) {
  Counter c({.ns = "kvo_sentrel", .subsystem = "stream", .name = "sent_total", .help = "h"});
  EXPECT_EQ(c.desc()->fq_name(), "kvo_sentrel_stream_sent_total");
  c.Inc();
  c.Add(2.5);
  EXPECT_THROW(c.Add(-1), Error);
  // 1 + 2.5; the refused Add must leave the value as it was.
  EXPECT_EQ(c.Value(), 3.5);
  EXPECT_EQ(c.Write().type, MetricType::kCounter);
}

TEST(GaugeTest, GoesUpAndDown) {
  Gauge g({.name = "queue_length", .help = "h"});
  g.Set(10);
  g.Inc();
  g.Sub(4);
  g.Dec();
  // 10 + 1 - 4 - 1 = 6.
  EXPECT_EQ(g.Write().metric.value, 6);
}

TEST(HistogramTest, CountsObservationsInInclusiveCumulativeBuckets) {
  Histogram h({.name = "d_seconds", .help = "h", .buckets = {1, 2, 5}});
  // The values sit on, between and above the bounds. All are exact in binary, so their sum can be
  // compared with 17 without a tolerance.
  for (double v : {0.5, 1.0, 1.5, 2.0, 5.0, 7.0}) h.Observe(v);
  Metric m = h.Write().metric;
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // 0.5 and 1 (le is inclusive)
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);
  EXPECT_EQ(m.buckets[2].cumulative_count, 5u);
  EXPECT_EQ(m.sample_count, 6u);  // +Inf
  EXPECT_EQ(m.sample_sum, 17);

  h.Observe(std::nan(""));  // counted in +Inf only
  m = h.Write().metric;
  EXPECT_EQ(m.buckets[2].cumulative_count, 5u);
  EXPECT_EQ(m.sample_count, 7u);
}

// Each case breaks one rule and leaves the rest of its options valid, so the exception can be
// traced to that rule. The label cases rely on the default buckets for this.
TEST(HistogramTest, RefusesBadBucketsAndTheLeLabel) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"decreasing",
       [] {
         Histogram({.name = "x", .buckets = {1, 0.5}});
       }},
      {"repeated",
       [] {
         Histogram({.name = "x", .buckets = {1, 1}});
       }},
      {"NaN bound", [] { Histogram({.name = "x", .buckets = {std::nan("")}}); }},
      {"le as const label",
       [] {
         Histogram({.name = "x", .const_labels = {{"le", "1"}}});
       }},
      {"le as variable label", [] { HistogramVec({.name = "x"}, {"le"}); }},
      {"quantile in summary", [] { SummaryVec({.name = "x"}, {"quantile"}); }},
      {"objective outside (0,1)",
       [] {
         Summary({.name = "x", .objectives = {{1.0, 0.01}}});
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.make(), Error) << c.name;
  // A trailing +Inf is the implicit bucket.
  Histogram h({.name = "x", .buckets = {1, INFINITY}});
  // Only the bound 1 is listed; observations above it show up in sample_count alone.
  EXPECT_EQ(h.Write().metric.buckets.size(), 1u);
  EXPECT_EQ(ExponentialBuckets(0.001, 10, 5), (std::vector<double>{0.001, 0.01, 0.1, 1, 10}));
}

TEST(SummaryTest, QuantilesStayWithinTheirRankError) {
  const std::map<double, double> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  Summary s({.name = "latency_seconds", .help = "h", .objectives = objectives});
  constexpr int kN = 20000;
  std::vector<double> values(kN);
  // The values are 1 to 20000, so each value equals its own rank and a rank error can be read
  // directly from the returned value.
  std::iota(values.begin(), values.end(), 1.0);
  std::shuffle(values.begin(), values.end(), std::mt19937(42));
  for (double v : values) s.Observe(v);

  Metric m = s.Write().metric;
  EXPECT_EQ(m.sample_count, static_cast<uint64_t>(kN));
  EXPECT_EQ(m.sample_sum, kN * (kN + 1.0) / 2);
  ASSERT_EQ(m.quantiles.size(), 3u);
  // For quantile 0.9 with error 0.01 the result must lie between 17800 and 18200; for 0.99 with
  // 0.001, between 19780 and 19820.
  for (const auto& q : m.quantiles) {
    double eps = objectives.at(q.quantile);
    // The value v has rank v among 1..kN.
    EXPECT_GE(q.value, (q.quantile - eps) * kN) << q.quantile;
    EXPECT_LE(q.value, (q.quantile + eps) * kN) << q.quantile;
  }
}

// Batches arrive at minutes 0 and 6, and samples are read at minutes 6, 12 and 23. With a max_age
// of 10 minutes the window then holds both batches, only the second, and none.
TEST(SummaryTest, ObservationsLeaveTheWindowAfterMaxAge) {
  testing::FakeClock clock;
  Summary s({.name = "x",
             .objectives = {{0.5, 0.05}},
             .max_age = std::chrono::minutes(10),
             .age_buckets = 5,
             .clock = &clock});
  for (int i = 0; i < 100; ++i) s.Observe(1);
  clock.Advance(std::chrono::minutes(6));
  for (int i = 0; i < 100; ++i) s.Observe(9);
  // Both batches are inside the window: the median lies in either.
  double median = s.Write().metric.quantiles[0].value;
  EXPECT_TRUE(median == 1 || median == 9) << median;

  clock.Advance(std::chrono::minutes(6));  // the first batch is older than max_age
  // At minute 12 the batch of ones is 12 minutes old and the batch of nines only 6, so the median
  // must be exactly 9.
  EXPECT_EQ(s.Write().metric.quantiles[0].value, 9);
  clock.Advance(std::chrono::minutes(11));  // nothing left in the window
  Metric m = s.Write().metric;
  EXPECT_TRUE(std::isnan(m.quantiles[0].value));
  EXPECT_EQ(m.sample_count, 200u);  // count and sum are totals
}

TEST(MetricVecTest, ChildrenAreKeyedByLabelValues) {
  CounterVec vec({.name = "requests_total", .help = "h"}, {"code", "method"});
  auto a = vec.WithLabelValues({"200", "GET"});
  // The map names the labels in another order than the vector; With puts the values back into the
  // vector's order, so the same child is found.
  EXPECT_EQ(vec.With({{"method", "GET"}, {"code", "200"}}), a);
  a->Inc();
  vec.WithLabelValues({"500", "GET"})->Inc();

  struct Bad {
    const char* name;
    std::function<void()> call;
  } bad[] = {
      {"too few values", [&] { vec.WithLabelValues({"200"}); }},
      {"too many values",
       [&] {
         vec.WithLabelValues({"200", "GET", "x"});
       }},
      {"label missing from map",
       [&] {
         // The map has the right number of labels, so it passes the size check and fails on the
         // lookup of "method".
         vec.With({{"code", "200"}, {"verb", "GET"}});
       }},
      {"invalid UTF-8",
       [&] {
         // The byte 0xff cannot occur in valid UTF-8.
         vec.WithLabelValues({"\xff", "GET"});
       }},
  };
  for (const auto& b : bad) EXPECT_THROW(b.call(), Error) << b.name;

  auto collected = CollectAll(vec);
  // The refused calls above must not have left children behind.
  ASSERT_EQ(collected.size(), 2u);
  // Children are kept in a std::map keyed by their values, so "200" comes before "500".
  EXPECT_EQ(collected[0].metric.labels,
            (std::vector<LabelPair>{{"code", "200"}, {"method", "GET"}}));

  EXPECT_TRUE(vec.DeleteLabelValues({"500", "GET"}));
  EXPECT_FALSE(vec.DeleteLabelValues({"500", "GET"}));
  vec.Reset();
  a->Inc();  // still usable, no longer collected
  EXPECT_TRUE(CollectAll(vec).empty());
  // The old child has counted 2 by now; the reset vector makes a new one that starts from 0.
  EXPECT_EQ(vec.WithLabelValues({"200", "GET"})->Value(), 0);
}

TEST(ConstMetricTest, ChecksDescriptorAndLabelValues) {
  auto desc = NewDesc("pg_up", "up", {"server"}, {{"cluster", "c1"}});
  auto m = NewConstMetric(desc, MetricType::kGauge, 1, {"db1"});
  // Constant and variable labels end up in one list.
  EXPECT_EQ(m.metric.labels, (std::vector<LabelPair>{{"cluster", "c1"}, {"server", "db1"}}));
  EXPECT_THROW(NewConstMetric(desc, MetricType::kGauge, 1, {}), Error);
  // The hyphen makes the metric name invalid; NewDesc itself does not throw, and the error comes
  // when the descriptor is used.
  EXPECT_THROW(NewConstMetric(NewDesc("bad-name", "", {}), MetricType::kGauge, 1), Error);
  auto h = NewConstHistogram(NewDesc("h", "", {}), 3, 6, {{1, 1}, {2, 2}, {INFINITY, 3}});
  // As with Histogram, the +Inf bucket is not listed, so two of the three remain.
  EXPECT_EQ(h.metric.buckets.size(), 2u);
}

TEST(ConcurrencyTest, ConcurrentUpdatesAreNotLost) {
  Counter c({.name = "c_total"});
  HistogramVec h({.name = "h_seconds"}, {"t"});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The inner scope ends by joining the jthreads, so the totals are read after all updates are
    // done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          c.Inc();
          // The child is looked up on every pass, so the threads also race to create it; a second
          // child would lose counts.
          h.WithLabelValues({"x"})->Observe(0.01);
        }
      });
    }
  }
  EXPECT_EQ(c.Value(), kThreads * kEach);
  // 8 threads with 20000 observations each give 160000.
  EXPECT_EQ(h.WithLabelValues({"x"})->Write().metric.sample_count,
            static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace sentrel::platform::prom
