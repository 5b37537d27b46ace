#include "link/dispatcher/runner_server.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace sentrel::dispatcher {
namespace {

using namespace std::chrono_literals;

TEST(PeerTextForLogTest, ShortEscapedAndMarked) {
  const std::string a128(128, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"db-1", "db-1"},
      {"", ""},
      {a128, a128},
      {a128 + "b", a128 + "…[truncated, 129 bytes]"},
      {std::string(3500, 'r'), std::string(128, 'r') + "…[truncated, 3500 bytes]"},
      {"a\nb\r\tc\x1b[31m\x7f\\d", "a\\nb\\r\\tc\\x1b[31m\\x7f\\\\d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Cut before a character that would straddle the limit.
      {std::string(127, 'a') + "\xc3\xa9" + "z", std::string(127, 'a') + "…[truncated, 130 bytes]"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerTextForLog(c.in), c.want) << c.in;
  // Escaping never takes the text beyond four times the limit plus the mark.
  EXPECT_LE(PeerTextForLog(std::string(10000, '\n')).size(), 4 * kPeerTextLogLimit + 32);
}

TEST(RunnerRefusalLogTest, BurstThenRateAndASummaryPerInterval) {
  testing::LogCapture logs;
  RunnerRefusalLog refusals({.burst = 3, .interval = 10s});
  const TimePoint t0 = TimePoint() + 1000h;
  auto refuse = [&](TimePoint at, int n) {
    for (int i = 0; i < n; ++i) refusals.Refused(at, "db", "r", "ipv4:127.0.0.1:1", "no key");
  };
  refuse(t0, 50);
  EXPECT_EQ(logs.Count("refusing runner connection"), 3);
  EXPECT_EQ(logs.Count("refused runner connections not logged"), 0);
  // One token comes back every 10 s / 3; the summary waits for the interval.
  refuse(t0 + 4s, 1);
  EXPECT_EQ(logs.Count("refusing runner connection"), 4);
  EXPECT_EQ(logs.Count("refused runner connections not logged"), 0);
  refuse(t0 + 10s, 1);
  std::vector<nlohmann::json> summaries;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "refused runner connections not logged") summaries.push_back(e);
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["suppressed"], 47);
  EXPECT_EQ(summaries[0]["level"], "warn");
  EXPECT_EQ(logs.Count("refusing runner connection"), 5);
  // A quiet spell refills the bucket, to the burst and no further.
  logs.Clear();
  refuse(t0 + 1h, 10);
  EXPECT_EQ(logs.Count("refusing runner connection"), 3);
  auto entry = logs.Entries().at(0);
  EXPECT_EQ(entry["resource_id"], "db");
  EXPECT_EQ(entry["runner_id"], "r");
  EXPECT_EQ(entry["peer"], "ipv4:127.0.0.1:1");
  EXPECT_EQ(entry["reason"], "no key");
  EXPECT_EQ(entry["level"], "warn");
}

}  // namespace
}  // namespace sentrel::dispatcher
