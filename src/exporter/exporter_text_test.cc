#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exporter/exporter.h"
#include "exporter/log_recorder.h"

namespace sentrel::exporter {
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
}  // namespace sentrel::exporter
