/*
 * Tests the registry through its public calls: which registrations are refused and with which
 * error, what unregistering frees, and how gathering treats samples that contradict each other.
 * Collectors that describe nothing get past the registration checks, so they can feed Gather
 * samples that a checked collector would have trouble producing.
 */
#include "platform/prom/registry.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"

namespace sentrel::platform::prom {
namespace {

// A collector that describes nothing and produces what it is given.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<CollectedMetric> metrics) : metrics_(std::move(metrics)) {}
  void Describe(const DescSink&) override {}
  void Collect(const MetricSink& out) override {
    // Passes copies, so the same collector can be gathered more than once.
    for (const auto& m : metrics_) out(m);
  }

 private:
  std::vector<CollectedMetric> metrics_;
};

// Describes nothing, so it registers without checks and fails only once it is gathered.
class ThrowingCollector : public Collector {
 public:
  void Describe(const DescSink&) override {}
  void Collect(const MetricSink&) override { throw Error("database unreachable"); }
};

// The cases share one registry and run in order, each judged against `first` and whatever was
// accepted before it. A refused case must leave nothing behind, or it would disturb the later
// ones.
TEST(RegistryTest, RefusesRegistrationsThatWouldBeAmbiguous) {
  Registry reg;
  auto first = std::make_shared<CounterVec>(
      Opts{.name = "jobs_total", .help = "Jobs.", .const_labels = {{"pool", "a"}}},
      std::vector<std::string>{"kind"});
  reg.Register(first);

  enum Outcome { kAccepted, kRefused, kAlreadyRegistered };
  struct Case {
    const char* name;
    std::shared_ptr<Collector> collector;
    Outcome want;
  } cases[] = {
      {"invalid metric name", std::make_shared<Counter>(Opts{.name = "1jobs"}), kRefused},
      {"reserved label name",
       std::make_shared<CounterVec>(Opts{.name = "x_total"}, std::vector<std::string>{"__kind"}),
       kRefused},
      {"label both constant and variable",
       std::make_shared<CounterVec>(Opts{.name = "y_total", .const_labels = {{"kind", "k"}}},
                                    std::vector<std::string>{"kind"}),
       kRefused},
      {"equal collector",
       std::make_shared<CounterVec>(
           Opts{.name = "jobs_total", .help = "Jobs.", .const_labels = {{"pool", "a"}}},
           std::vector<std::string>{"kind"}),
       kAlreadyRegistered},
      {"same name, other help",
       std::make_shared<CounterVec>(
           Opts{.name = "jobs_total", .help = "Other.", .const_labels = {{"pool", "b"}}},
           std::vector<std::string>{"kind"}),
       kRefused},
      {"same name, other label names",
       std::make_shared<CounterVec>(
           Opts{.name = "jobs_total", .help = "Jobs.", .const_labels = {{"pool", "b"}}},
           std::vector<std::string>{"type"}),
       kRefused},
      {"same name and labels, other constant value",
       std::make_shared<CounterVec>(
           Opts{.name = "jobs_total", .help = "Jobs.", .const_labels = {{"pool", "b"}}},
           std::vector<std::string>{"kind"}),
       kAccepted},
      {"unchecked collector", std::make_shared<FixedCollector>(std::vector<CollectedMetric>{}),
       kAccepted},
  };
  for (const auto& c : cases) {
    try {
      reg.Register(c.collector);
      // Reached only when Register did not throw, so a case that should have been refused fails
      // here.
      EXPECT_EQ(c.want, kAccepted) << c.name;
    } catch (const AlreadyRegisteredError& e) {
      // This handler has to stand before the one for RegistrationError, its base class, which
      // would otherwise catch the error first and report a plain refusal.
      EXPECT_EQ(c.want, kAlreadyRegistered) << c.name;
      EXPECT_EQ(e.existing(), first) << c.name;
    } catch (const RegistrationError& e) {
      EXPECT_EQ(c.want, kRefused) << c.name << ": " << e.what();
    }
  }
}

// Two separately built gauges with the same name, help and labels count as the same collector,
// while a change of help makes them conflict.
TEST(RegistryTest, UnregisterFreesTheNameForOtherDescriptors) {
  Registry reg;
  auto make = [](const char* help) {
    return std::make_shared<GaugeVec>(Opts{.name = "temp_celsius", .help = help},
                                      std::vector<std::string>{"room"});
  };
  auto g = make("Temperature.");
  reg.Register(g);
  EXPECT_THROW(reg.Register(make("Heat.")), RegistrationError);
  // An equal collector unregisters the registered one.
  EXPECT_TRUE(reg.Unregister(make("Temperature.")));
  // The equal collector has already removed the entry, so the original finds nothing left to
  // remove.
  EXPECT_FALSE(reg.Unregister(g));
  // Accepted now because the count for "temp_celsius" fell to zero and its old help text went with
  // it; a throw here would fail the test.
  reg.Register(make("Heat."));

  auto unchecked = std::make_shared<FixedCollector>(std::vector<CollectedMetric>{});
  reg.Register(unchecked);
  // Both collectors describe nothing, so only the pointer tells them apart and another instance
  // must not remove the registered one.
  EXPECT_FALSE(reg.Unregister(std::make_shared<FixedCollector>(std::vector<CollectedMetric>{})));
  EXPECT_TRUE(reg.Unregister(unchecked));
}

TEST(RegistryTest, GatherDropsInconsistentSamplesAndKeepsTheRest) {
  auto up = NewDesc("up", "Up.", {"db"});
  auto up_other_help = NewDesc("up", "Is up.", {"db"});
  auto up_other_labels = NewDesc("up", "Up.", {"host"});
  Registry reg;
  // All six samples come from one collector, so they arrive in this order and the first one sets
  // the family's type to gauge and its help to "Up.".
  reg.Register(std::make_shared<FixedCollector>(std::vector<CollectedMetric>{
      NewConstMetric(up, MetricType::kGauge, 1, {"b"}),
      NewConstMetric(up, MetricType::kGauge, 1, {"a"}),
      NewConstMetric(up, MetricType::kGauge, 0, {"a"}),               // duplicate
      NewConstMetric(up, MetricType::kCounter, 1, {"c"}),             // other type
      NewConstMetric(up_other_help, MetricType::kGauge, 1, {"d"}),    // other help
      NewConstMetric(up_other_labels, MetricType::kGauge, 1, {"e"}),  // kept: other labels
  }));
  reg.Register(std::make_shared<ThrowingCollector>());
  auto counter = std::make_shared<Counter>(Opts{.name = "a_total", .help = "A."});
  reg.Register(counter);

  GatherResult r = reg.Gather();
  // The duplicate, the other type and the other help give three errors, and the throwing collector
  // gives the fourth.
  EXPECT_EQ(r.errors.size(), 4u);
  bool collector_error = false;
  for (const auto& e : r.errors) {
    collector_error = collector_error || e.find("database unreachable") != std::string::npos;
  }
  EXPECT_TRUE(collector_error);
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "a_total");  // sorted by name
  EXPECT_EQ(r.families[1].name, "up");
  // Left are "a", "b" and the sample labelled with "host".
  ASSERT_EQ(r.families[1].metrics.size(), 3u);
  EXPECT_EQ(r.families[1].metrics[0].labels[0].value, "a");  // sorted by labels
  // Of the two samples for "a" the first to arrive is kept, with value 1; the later one with value
  // 0 is the one reported.
  EXPECT_EQ(r.families[1].metrics[0].value, 1);
  EXPECT_EQ(r.families[1].metrics[2].labels[0].name, "host");
}

}  // namespace
}  // namespace sentrel::platform::prom
