/*
 * Checks the aggregate's promises with small fake children: parallel asking, the thread bound,
 * order within one child, the empty case and failure. Each child can run a hook on its worker
 * thread before it sends, which is how the tests see or steer the threads. Items are counted or
 * stored by plain sinks without locks, which works because the aggregate calls the sink under its
 * own lock and joins its threads before returning.
 */
#include "metrics/collectoraggregate/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace sentrel::metrics::collectoraggregate {
namespace {

namespace prom = platform::prom;

// A child that sends `count` gauges named <name>_<i> in order, after running
// `before` (on the thread the aggregate gives it).
class Child : public prom::Collector {
 public:
  Child(std::string name, int count, std::function<void()> before = {})
      : name_(std::move(name)), count_(count), before_(std::move(before)) {}
  void Describe(const prom::DescSink& out) override {
    if (before_) before_();
    for (int i = 0; i < count_; ++i) out(Desc(i));
  }
  void Collect(const prom::MetricSink& out) override {
    if (before_) before_();
    // The index is also the gauge's value: a child "a" with count 2 sends a_0 = 0 and a_1 = 1.
    for (int i = 0; i < count_; ++i)
      out(prom::NewConstMetric(Desc(i), prom::MetricType::kGauge, i));
  }

 private:
  prom::DescPtr Desc(int i) const {
    return prom::NewDesc(name_ + "_" + std::to_string(i), "a test gauge", {});
  }
  std::string name_;
  int count_;
  std::function<void()> before_;
};

std::vector<std::string> CollectNames(Aggregator& a) {
  std::vector<std::string> names;
  a.Collect([&](prom::CollectedMetric m) { names.push_back(m.desc->fq_name()); });
  return names;
}

TEST(AggregatorTest, ChildrenRunAtTheSameTime) {
  // Each child waits for the other before sending: asked one after another,
  // neither would ever pass the barrier.
  std::barrier meet(2);
  // A std::barrier can be used again once both have arrived, so the same hook serves Collect and
  // then Describe. Should the children ever be asked in turn, the test would hang, not fail.
  auto wait = [&] { meet.arrive_and_wait(); };
  Aggregator a({std::make_shared<Child>("a", 2, wait), std::make_shared<Child>("b", 3, wait)});
  EXPECT_EQ(CollectNames(a).size(), 5u);
  int descs = 0;
  a.Describe([&](prom::DescPtr) { ++descs; });
  EXPECT_EQ(descs, 5);
}

TEST(AggregatorTest, ManyChildrenShareABoundedSetOfThreads) {
  // A host of ten databases has some thirty children; every scrape asks them
  // all, on no more threads than the bound.
  std::mutex mu;
  std::set<std::thread::id> threads;
  // The hook runs before a child sends, outside the aggregate's sink lock, so the set needs its
  // own mutex.
  auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  std::vector<std::shared_ptr<prom::Collector>> children;
  for (int i = 0; i < 30; ++i) {
    children.push_back(std::make_shared<Child>("c" + std::to_string(i), 2, note));
  }
  Aggregator a(children);
  EXPECT_EQ(CollectNames(a).size(), 60u);
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), Aggregator::kMaxParallelChildren);
  // Without this, the ids of both calls could add up to as many as eight, and the bound of four
  // would fail.
  threads.clear();
  int descs = 0;
  a.Describe([&](prom::DescPtr) { ++descs; });
  EXPECT_EQ(descs, 60);
  EXPECT_LE(threads.size(), Aggregator::kMaxParallelChildren);
}

TEST(AggregatorTest, NoChildrenSendNothing) {
  Aggregator a;
  EXPECT_TRUE(CollectNames(a).empty());
  bool any = false;
  a.Describe([&](prom::DescPtr) { any = true; });
  EXPECT_FALSE(any);
}

TEST(AggregatorTest, OneChildKeepsItsOrderAmongOthers) {
  Aggregator a({std::make_shared<Child>("x", 50), std::make_shared<Child>("y", 50)});
  std::vector<std::string> xs;
  for (const auto& n : CollectNames(a)) {
    if (n.starts_with("x_")) xs.push_back(n);
  }
  ASSERT_EQ(xs.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(xs[i], "x_" + std::to_string(i));
}

TEST(AggregatorTest, AFailingChildFailsTheCallAfterTheOthersFinish) {
  class Failing : public prom::Collector {
   public:
    void Describe(const prom::DescSink&) override {}
    void Collect(const prom::MetricSink&) override { throw std::runtime_error("child broke"); }
  };
  Aggregator a({std::make_shared<Failing>(), std::make_shared<Child>("z", 3)});
  int got = 0;
  // The failing child comes first, yet the other's three items still arrive: the exception is kept
  // until all workers have joined.
  EXPECT_THROW(a.Collect([&](prom::CollectedMetric) { ++got; }), std::runtime_error);
  EXPECT_EQ(got, 3);
}

}  // namespace
}  // namespace sentrel::metrics::collectoraggregate
