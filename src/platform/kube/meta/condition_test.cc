#include "platform/kube/meta/condition.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace sentrel::platform::kube::meta {
namespace {

using namespace std::chrono_literals;

Condition Ready(const char* status, const char* reason, int64_t generation = 0) {
  Condition c;
  c.type = "Ready";
  c.status = status;
  c.reason = reason;
  c.observed_generation = generation;
  return c;
}

TEST(ConditionTest, TransitionTimeChangesOnlyWithTheStatus) {
  testing::FakeClock clock;
  std::vector<Condition> conditions;

  ASSERT_TRUE(SetStatusCondition(conditions, Ready(kConditionFalse, "Pending"), clock));
  ASSERT_EQ(conditions.size(), 1u);
  const Time first(clock.SystemNow());
  EXPECT_EQ(conditions[0].last_transition_time, first);

  // Same status, other reason and generation: taken over, time kept.
  clock.Advance(10s);
  EXPECT_TRUE(SetStatusCondition(conditions, Ready(kConditionFalse, "Waiting", 2), clock));
  EXPECT_EQ(conditions[0].reason, "Waiting");
  EXPECT_EQ(conditions[0].observed_generation, 2);
  EXPECT_EQ(conditions[0].last_transition_time, first);

  // Nothing new: no change reported.
  EXPECT_FALSE(SetStatusCondition(conditions, Ready(kConditionFalse, "Waiting", 2), clock));

  // The status flips: the clock's time.
  clock.Advance(10s);
  EXPECT_TRUE(SetStatusCondition(conditions, Ready(kConditionTrue, "Done", 2), clock));
  EXPECT_EQ(conditions[0].last_transition_time, Time(clock.SystemNow()));
  EXPECT_TRUE(IsStatusConditionTrue(conditions, "Ready"));

  // A flip with a given time takes that time.
  Condition given = Ready(kConditionFalse, "Lost", 2);
  given.last_transition_time = first;
  EXPECT_TRUE(SetStatusCondition(conditions, given, clock));
  EXPECT_EQ(conditions[0].last_transition_time, first);
  EXPECT_FALSE(IsStatusConditionTrue(conditions, "Ready"));
}

TEST(ConditionTest, FindsAndRemovesByType) {
  testing::FakeClock clock;
  std::vector<Condition> conditions;
  Condition synced = Ready(kConditionTrue, "Ok");
  synced.type = "Synced";
  SetStatusCondition(conditions, Ready(kConditionUnknown, "Starting"), clock);
  SetStatusCondition(conditions, synced, clock);
  ASSERT_NE(FindStatusCondition(conditions, "Synced"), nullptr);
  EXPECT_EQ(FindStatusCondition(conditions, "Synced")->reason, "Ok");
  EXPECT_EQ(FindStatusCondition(conditions, "Missing"), nullptr);
  EXPECT_FALSE(IsStatusConditionTrue(conditions, "Missing"));

  EXPECT_TRUE(RemoveStatusCondition(conditions, "Ready"));
  EXPECT_FALSE(RemoveStatusCondition(conditions, "Ready"));
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions[0].type, "Synced");
}

TEST(ConditionTest, JsonKeys) {
  Condition c = Ready(kConditionTrue, "Done");
  c.message = "";
  // Everything but the observed generation is always written.
  EXPECT_EQ(json::Encode(c).dump(),
            R"({"type":"Ready","status":"True","lastTransitionTime":null,"reason":"Done",)"
            R"("message":""})");
  auto back = json::Decode<Condition>(json::Json::parse(
      R"({"type":"Ready","status":"False","observedGeneration":3,)"
      R"("lastTransitionTime":"2024-05-01T10:20:30Z","reason":"R","message":"m"})"));
  EXPECT_EQ(back.observed_generation, 3);
  EXPECT_EQ(json::Encode(back)["lastTransitionTime"], "2024-05-01T10:20:30Z");
}

}  // namespace
}  // namespace sentrel::platform::kube::meta
