/*
 * Feeds literal expositions to ParsePromText and checks the metrics or the error that come back.
 * One test reads a text with the different family types in a single call; the other runs a table
 * of bad inputs under small limits and compares the messages.
 */
#include "platform/otelcol/prom_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentrel::platform::otelcol {
namespace {

using ::testing::HasSubstr;

TEST(PromTextTest, ReadsEveryFamilyType) {
  const char* text = R"(# HELP reqs_total Requests.
# TYPE reqs_total counter
reqs_total{code="200",path="/a \"b\""} 7
reqs_total{code="500"} 1 1700000000000
# TYPE temp gauge
temp 21.5
untyped_thing NaN
# TYPE lat histogram
lat_bucket{le="0.1"} 2
lat_bucket{le="1"} 5
lat_bucket{le="+Inf"} 6
lat_sum 3.5
lat_count 6
# TYPE q summary
q{quantile="0.5"} 1
q_sum 10
q_count 4
)";
  // 42 is the fallback time, told apart below from the one sample that carries its own.
  auto ms = ParsePromText(text, 42);
  // The two reqs_total lines share a metric, and the suffixed lines join lat and q, which leaves
  // five.
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].name(), "reqs_total");
  EXPECT_EQ(ms[0].description(), "Requests.");
  ASSERT_TRUE(ms[0].has_sum());
  EXPECT_TRUE(ms[0].sum().is_monotonic());
  ASSERT_EQ(ms[0].sum().data_points_size(), 2);
  // Index 1 is path: counter points keep their labels in written order. Its escaped quotes have
  // been resolved.
  EXPECT_EQ(ms[0].sum().data_points(0).attributes(1).value().string_value(), "/a \"b\"");
  EXPECT_EQ(ms[0].sum().data_points(0).time_unix_nano(), 42u);
  EXPECT_EQ(ms[0].sum().data_points(1).time_unix_nano(), 1700000000000ull * 1000000);
  EXPECT_TRUE(ms[1].has_gauge());
  EXPECT_EQ(ms[1].gauge().data_points(0).as_double(), 21.5);
  // The sample without a TYPE line; its NaN value parses rather than failing.
  EXPECT_TRUE(ms[2].has_gauge());
  ASSERT_TRUE(ms[3].has_histogram());
  const auto& h = ms[3].histogram().data_points(0);
  EXPECT_EQ(h.count(), 6u);
  EXPECT_EQ(h.sum(), 3.5);
  EXPECT_THAT(h.explicit_bounds(), ::testing::ElementsAre(0.1, 1));
  // Cumulative 2, 5 and 6 become 2, 5 - 2 = 3 and 6 - 5 = 1, the last one lying beyond the bound
  // 1.
  EXPECT_THAT(h.bucket_counts(), ::testing::ElementsAre(2u, 3u, 1u));
  ASSERT_TRUE(ms[4].has_summary());
  EXPECT_EQ(ms[4].summary().data_points(0).count(), 4u);
  EXPECT_EQ(ms[4].summary().data_points(0).quantile_values(0).value(), 1);
}

TEST(PromTextTest, LimitsAndMalformedLines) {
  // These limits hold for each case below, so a case meant to fail for another reason must stay
  // within 2 samples and 1 label.
  PromTextLimits small;
  small.max_samples = 2;
  small.max_labels = 1;
  struct Case {
    std::string text;
    // Only a part of the message; some cases include the line number to check that too.
    const char* error;
  } cases[] = {
      {"a 1\nb 2\nc 3\n", "line 3: more than the limit of 2 samples"},
      {"a{x=\"1\",y=\"2\"} 1\n", "line 1: more than the limit of 1 labels"},
      {"a{x=\"1} 1\n", "unterminated label value"},
      {"a one\n", "invalid sample value"},
      {"# TYPE a fancy\n", "unknown metric type"},
      {std::string(small.max_bytes + 1, 'a'), "larger than the limit"},
      {"# TYPE h histogram\nh_count -Inf\n", "count -inf is not a finite, non-negative number"},
      {"# TYPE h histogram\nh_count NaN\n", "count nan is not a finite"},
      {"# TYPE h histogram\nh_bucket{le=\"+Inf\"} -1\n", "count -1 is not"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1e300\n", "count 1e+300 is not"},
      {"# TYPE s summary\ns_count +Inf\n", "count inf is not"},
      {"# TYPE s summary\ns{quantile=\"0.5\"} 1\n# TYPE s counter\n",
       "line 3: second TYPE line for \"s\", or one after its samples"},
      {"s 1\n# TYPE s summary\n", "line 2: second TYPE line"},
      {"# TYPE s gauge\n# TYPE s gauge\n", "line 2: second TYPE line"},
  };
  // Lowered after the table was built, so the oversized case gets a new text here: 1025 bytes, one
  // above the limit. The index 5 is that case's position, so it must follow when cases are added
  // or moved before it.
  small.max_bytes = 1024;
  cases[5].text = std::string(1025, 'a');
  for (const auto& c : cases) {
    // Cut to 40 characters to keep the oversized text out of a failure's output.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      ParsePromText(c.text, 0, small);
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace sentrel::platform::otelcol
