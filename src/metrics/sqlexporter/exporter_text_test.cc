#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "metrics/sqlexporter/exporter.h"
#include "testing/metrics/log_recorder.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::ElementsAre;

TEST(ParseConstLabels, Cases) {
  LogRecorder log;
  auto labels = parseConstLabels(" a = 1 ,b=2,bad,c= ");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (platform::prom::Labels{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(log.Count(LogLevel::kError, "malformed labels format"), 1);
  EXPECT_TRUE(log.Has(LogLevel::kError, R"(malformed labels format "bad", should be "key=value")"));

  struct Case {
    const char* text;
    std::optional<platform::prom::Labels> want;
    int errors;
  } cases[] = {
      {"", std::nullopt, 0},
      {"   ", std::nullopt, 0},
      {"a=1,a=2", platform::prom::Labels{{"a", "2"}}, 0},  // a later key wins
      {"a=1,", platform::prom::Labels{{"a", "1"}}, 1},     // the empty last item
      {"a=b=c", std::nullopt, 1},
      {"=x", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_EQ(parseConstLabels(c.text), c.want) << c.text;
    EXPECT_EQ(log.Count(LogLevel::kError, "malformed labels format"), c.errors) << c.text;
  }
}

TEST(ParseCSV, Cases) {
  EXPECT_THAT(*parseCSV("x, ,y,"), ElementsAre("x", "y"));
  EXPECT_THAT(*parseCSV(" postgres "), ElementsAre("postgres"));
  EXPECT_EQ(parseCSV(""), std::nullopt);
  EXPECT_EQ(parseCSV(" , ,"), std::nullopt);
}

TEST(Server, DescribeWhilePlanning) {
  // Describe reads the collector list under the server's lock, so a
  // registry may describe while a scrape plans again.
  auto s = Server::NewServer("postgres://127.0.0.1:1/app", {WithQueries(ParseConfig(R"(
a:
  query: SELECT 1 AS v
  metrics:
    - v: {usage: GAUGE, description: one}
b:
  query: SELECT 2 AS w
  metrics:
    - w: {usage: GAUGE, description: two}
)"))});
  std::atomic<bool> done{false};
  std::thread describer([&] {
    while (!done) {
      int n = 0;
      s->Describe([&](platform::prom::DescPtr) { ++n; });
      EXPECT_TRUE(n == 0 || n == 2) << n;
    }
  });
  for (int i = 0; i < 2000; ++i) s->Plan();
  done = true;
  describer.join();
  std::vector<std::string> names;
  s->Describe([&](platform::prom::DescPtr d) { names.push_back(d->fq_name()); });
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a_v", "b_w"));
}

TEST(PackageLogger, NoneByDefault) {
  // Without a sink nothing is logged and nothing fails.
  SetLogger(nullptr);
  EXPECT_FALSE(HasLogger());
  logFatalf("Could not parse connection string {}", "x");
  LogRecorder log;
  logFatalf("fatal {}", 1);
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].level, LogLevel::kError);  // and the process goes on
  EXPECT_EQ(log.Records()[0].message, "fatal 1");
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
