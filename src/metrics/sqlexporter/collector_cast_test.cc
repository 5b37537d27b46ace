/*
 * Runs tables of database values through castFloat64 and castString, the conversions that give a
 * sample its number and a label its text. Each row of the number table gets its own log recorder,
 * so a warning, or its absence, is tied to that one conversion. The text table compares results
 * alone, and a value with no text form is checked after it together with its warning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "metrics/sqlexporter/collector.h"
#include "testing/metrics/log_recorder.h"

namespace sentrel::metrics::sqlexporter {
namespace {

// Takes microseconds, so a case can carry a fraction of a second: 1'700'000'000'900'000 is 0.9 s
// past second 1700000000, and that fraction must not show in the result.
db::Timestamp At(int64_t unix_us) { return db::Timestamp(std::chrono::microseconds(unix_us)); }

TEST(CastFloat64, Cases) {
  struct Case {
    db::Value value;
    std::string scale, def;
    double want;  // NaN: expect NaN
    const char* warning = nullptr;
  } cases[] = {
      {db::Value(int64_t{7}), "", "", 7},
      {db::Value(int64_t{7}), "2", "", 14},
      {db::Value(1.5), "", "", 1.5},
      {db::Value("12.5"), "0.001", "", 0.0125},  // numeric arrives as text
      {db::Value(true), "10", "", 1},            // booleans are not scaled
      {db::Value(false), "", "", 0},
      {db::Value(At(1'700'000'000'900'000)), "1000", "", 1'700'000'000},  // not scaled
      {db::Value(At(-1'500'000)), "", "", -2},                            // floor, as Unix seconds
      {db::Value(db::Bytes{"3"}), "2", "", 6},
      {db::Value(), "", "0", 0},
      {db::Value(), "5", "42", 42},  // the default is not scaled
      {db::Value(), "", "", NAN},
      {db::Value(), "", "none", NAN, "invalid column default: none"},
      {db::Value("abc"), "", "", NAN, "fail casting string to float64: abc"},
      {db::Value(db::Bytes{"x"}), "", "", NAN, "fail casting []byte to float64: x"},
      {db::Value(int64_t{3}), "big", "", 3, "invalid column scale: big"},
      {db::Value(std::vector<std::string>{"a"}), "", "", NAN, "fail casting unknown to float64"},
      {db::Value("+Inf"), "", "", INFINITY},
      {db::Value("1e3"), "", "", 1000},
  };
  for (const auto& c : cases) {
    LogRecorder log;
    double got = castFloat64(c.value, c.scale, c.def);
    // NaN compares unequal even to itself, so a wanted NaN needs this branch; EXPECT_DOUBLE_EQ
    // would fail on the right answer.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_DOUBLE_EQ(got, c.want);
    }
    if (c.warning) {
      EXPECT_TRUE(log.Has(LogLevel::kWarn, c.warning)) << c.warning;
    } else {
      // A case without a warning text demands silence. Records()[0] is evaluated only when the
      // expectation fails, and then there is a record to print.
      EXPECT_EQ(log.Records().size(), 0u) << log.Records()[0].message;
    }
  }
}

// Label text is part of a series' identity, so the exact spelling matters: 123456.0 prints without
// a decimal point, while 1e6 and 0.00001 switch to an exponent.
TEST(CastString, Cases) {
  struct Case {
    db::Value value;
    std::string want;
  } cases[] = {
      {db::Value(int64_t{-12}), "-12"},
      {db::Value(true), "true"},
      {db::Value(false), "false"},
      {db::Value(1e6), "1e+06"},
      {db::Value(123456.0), "123456"},
      {db::Value(0.1), "0.1"},
      {db::Value(0.0001), "0.0001"},
      {db::Value(0.00001), "1e-05"},
      {db::Value(2.5), "2.5"},
      {db::Value(db::Bytes{"raw"}), "raw"},
      {db::Value(At(1'700'000'000'000'000)), "1700000000"},
      {db::Value("text"), "text"},
      {db::Value(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(castString(c.value), c.want);
  LogRecorder log;
  EXPECT_EQ(castString(db::Value(std::vector<std::string>{"a"})), "");
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "fail casting unknown to string"));
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
