/*
 * Checks that the collector loop's constructor refuses a poll or full-refresh interval of zero or
 * less, with an error that names the setting and its value, and accepts the default settings.
 */
#include "ai/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_scheduler.h"

namespace sentrel::ai {
namespace {

using namespace std::chrono_literals;

TEST(MNEXCollectorTest, RefusesIntervalsThatAreNotPositive) {
  struct Case {
    Duration poll, full;
    std::string error;
  };
  sentrel::testing::FakeClock clock;
  sentrel::testing::TestScheduler scheduler(clock);
  const Case cases[] = {
      {0s, 1h, "mnex collector: poll_interval must be positive, got 0s"},
      {-1s, 1h, "mnex collector: poll_interval must be positive, got -1s"},
      {1min, 0s, "mnex collector: full_refresh_interval must be positive, got 0s"},
  };
  for (const Case& c : cases) {
    config::MNEXCollector settings;
    settings.poll_interval = c.poll;
    settings.full_refresh_interval = c.full;
    try {
      // No `Start` follows, so a null connection manager and an empty collector list will do. Each
      // case has just one bad interval, which fixes the setting the message must name.
      MNEXCollector loop(nullptr, {}, settings, scheduler);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  config::MNEXCollector defaults;
  EXPECT_NO_THROW(MNEXCollector(nullptr, {}, defaults, scheduler));
}

}  // namespace
}  // namespace sentrel::ai
