/*
 * Checks duration parsing, rejection and formatting against tables of cases, and parses each
 * formatted text back to confirm that it returns the original value.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesConfigurationTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"30s", 30s},
      {"1h30m0s", 90min},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"300ms", 300ms},
      {"-1m", -1min},
      {"+5s", 5s},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.000000001s", 1s + 1ns},
      {"12h", 12h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

TEST(DurationTest, RejectsMalformedTexts) {
  // "1h-1m" fails because the unit scan stops only at a digit or dot, making the unit "h-"; "1.s."
  // fails on its final dot, which has no digits on either side.
  for (const char* text :
       {"", "s", "5", "1x", "1.s.", "--1s", "1h-1m", ".s", "99999999999999999999h"}) {
    EXPECT_THROW(ParseDuration(text), DurationParseError) << text;
  }
  try {
    ParseDuration("5");
  } catch (const DurationParseError& e) {
    EXPECT_STREQ(e.what(), "time: missing unit in duration \"5\"");
  }
}

TEST(DurationTest, FormatsCanonicalText) {
  // For 61s + 1ns, the seconds part is 61 % 60 = 1 and the nine-digit fraction keeps its leading
  // zeros.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {30s, "30s"},
      {90min, "1h30m0s"},  {1500ms, "1.5s"},
      {-1min, "-1m0s"},    {300ms, "300ms"},
      {1us, "1\xC2\xB5s"}, {7ns, "7ns"},
      {12h, "12h0m0s"},    {61s + 1ns, "1m1.000000001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(ParseDuration(FormatDuration(c.d)), c.d);
  }
}

}  // namespace
}  // namespace sentrel
