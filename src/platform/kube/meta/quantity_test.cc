/*
 * Drives Quantity through tables of texts and compares the results with literal expected values.
 * Parsing and writing are checked together: a text becomes a quantity, its canonical text and
 * format are compared, and that text is parsed again to show that nothing was lost. Later tests
 * build on parsing to cover rounding to scaled integers, comparison, arithmetic and building from
 * integers. The last test puts quantities in a small record and checks how they pass through the
 * JSON codec.
 */
#include "platform/kube/meta/quantity.h"

#include <gtest/gtest.h>

#include <limits>

namespace sentrel::platform::kube::meta {
namespace {

using Format = Quantity::Format;

// The suffix is chosen as the largest one that leaves a whole number: 1536Mi stays as it is
// because 1.5Gi is not whole, while 1024Ki becomes 1Mi. With a fraction left over, the decimal
// suffixes take over: 1.1Ki is 1126.4, written 1126400m.
TEST(QuantityTest, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    // The format remembers how the text was written, not how it prints, so 1.5Ki prints as plain
    // 1536 and still reports kBinarySI.
    Format format;
  } cases[] = {
      {"0", "0", Format::kDecimalSI},
      {"0Mi", "0", Format::kBinarySI},
      {"-0.0", "0", Format::kDecimalSI},
      // Binary quantities that are not a whole number of 1024 fall back to decimal.
      {"1.5Ki", "1536", Format::kBinarySI},
      {"0.5Ki", "512", Format::kBinarySI},
      {"1.1Ki", "1126400m", Format::kBinarySI},
      {"10Gi", "10Gi", Format::kBinarySI},
      {"1024Ki", "1Mi", Format::kBinarySI},
      {"1536Mi", "1536Mi", Format::kBinarySI},
      {"0.5Gi", "512Mi", Format::kBinarySI},
      {"-1Ki", "-1Ki", Format::kBinarySI},
      // Below one, a binary text is decimal from the start.
      {"0.0001Ki", "102400u", Format::kDecimalSI},
      // Capped like the API server's.
      {"8Ei", "9223372036854775807", Format::kBinarySI},
      {"2000m", "2", Format::kDecimalSI},
      {"100m", "100m", Format::kDecimalSI},
      {"0.1", "100m", Format::kDecimalSI},
      {"1.5", "1500m", Format::kDecimalSI},
      {".5", "500m", Format::kDecimalSI},
      {"1.", "1", Format::kDecimalSI},
      {"+5", "5", Format::kDecimalSI},
      {"007", "7", Format::kDecimalSI},
      {"1000", "1k", Format::kDecimalSI},
      {"1024", "1024", Format::kDecimalSI},
      {"1500k", "1500k", Format::kDecimalSI},
      {"1000k", "1M", Format::kDecimalSI},
      {"12n", "12n", Format::kDecimalSI},
      {"5u", "5u", Format::kDecimalSI},
      {"1E", "1E", Format::kDecimalSI},
      {"1000E", "1000E", Format::kDecimalSI},
      // Finer than 1n rounds up, away from zero.
      {"0.0000000001", "1n", Format::kDecimalSI},
      {"-0.0000000001", "-1n", Format::kDecimalSI},
      {"1.0000000001", "1000000001n", Format::kDecimalSI},
      {"1e3", "1e3", Format::kDecimalExponent},
      {"1E3", "1e3", Format::kDecimalExponent},
      {"1e+3", "1e3", Format::kDecimalExponent},
      {"10e3", "10e3", Format::kDecimalExponent},
      {"1.5e3", "1500", Format::kDecimalExponent},
      {"12e-3", "12e-3", Format::kDecimalExponent},
      {"1e0", "1", Format::kDecimalExponent},
      {"1e30", "1e30", Format::kDecimalExponent},
  };
  for (const auto& c : cases) {
    Quantity q = Quantity::Parse(c.text);
    EXPECT_EQ(q.String(), c.canonical) << c.text;
    EXPECT_EQ(q.format(), c.format) << c.text;
    // The canonical text reads back as the same quantity.
    EXPECT_EQ(Quantity::Parse(q.String()), q) << c.text;
  }
}

// Suffixes are matched exactly and a text carries either a suffix or an exponent, so 1KiB, 1k3 and
// a lone Ki all fail. Blanks are refused here too, although the JSON path below accepts them
// around the number.
TEST(QuantityTest, RejectsMalformedTexts) {
  for (const char* text :
       {"",      "abc", "Ki",  "1.2.3", "1Kb", "1KiB", "1 Ki", " 1",   "e3", "1e",
        "1e3.5", "1e+", "--1", "1-",    ".",   "+",    "1k3",  "1Ee3", "1i", "1e99999999999"}) {
    EXPECT_THROW(Quantity::Parse(text), QuantityParseError) << text;
  }
  try {
    Quantity::Parse("5Gb");
    // FAIL returns from the test at once, so the checks further down run only when the parse above
    // throws.
    FAIL();
  } catch (const QuantityParseError& e) {
    EXPECT_STREQ(e.what(), "invalid quantity \"5Gb\": unknown suffix \"Gb\"");
  }
  // The only nonzero digit is in decimal place 301. This is refused as malformed, whereas
  // 0.0000000001 with its ten places is rounded up to 1n.
  EXPECT_THROW(Quantity::Parse("0." + std::string(300, '0') + "1"), QuantityParseError);
  // More significant digits than a quantity holds.
  EXPECT_THROW(Quantity::Parse("1234567890123456789012345678901234567"), QuantityRangeError);
}

// ScaledValue(s) divides by ten to the power s and rounds any remainder away from zero: 1Gi at
// scale 6 is 1073.741824 and gives 1074, and -1.5 at scale 0 gives -2. Results outside int64_t
// stop at its limits instead of wrapping, as the two 1e30 rows show.
TEST(QuantityTest, ScaledValuesRoundAwayFromZero) {
  struct Case {
    const char* text;
    // A power of ten: -3 counts thousandths, 0 units and 6 millions.
    int32_t scale;
    int64_t want;
  } cases[] = {
      {"1.5Ki", 0, 1536},
      {"10Gi", 0, 10737418240},
      {"100m", 0, 1},
      {"100m", -3, 100},
      {"1.5", 0, 2},
      {"-1.5", 0, -2},
      {"1.5", -3, 1500},
      {"1n", -3, 1},
      {"1n", -9, 1},
      {"5", 3, 1},
      {"1Gi", 6, 1074},
      {"1G", 6, 1000},
      {"0", 0, 0},
      {"1e30", 0, std::numeric_limits<int64_t>::max()},
      {"-1e30", 0, std::numeric_limits<int64_t>::min()},
      {"1n", 30, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quantity::Parse(c.text).ScaledValue(c.scale), c.want)
        << c.text << " at scale " << c.scale;
  }
  EXPECT_EQ(Quantity::Parse("250m").MilliValue(), 250);
  // The shifted operand must be 64 bits wide, since 2 << 30 is 2147483648, one more than a 32-bit
  // int can hold.
  EXPECT_EQ(Quantity::Parse("2Gi").Value(), int64_t{2} << 30);
}

// Cmp is held to exactly -1, 0 or 1, not just to a sign, because the results are compared for
// equality.
TEST(QuantityTest, ComparesValuesWhateverTheNotation) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1Ki", "1024", 0},  {"1", "1000m", 0}, {"1e3", "1k", 0},  {"1", "999m", 1},
      {"-1", "0", -1},     {"-2", "-1", -1},  {"1e30", "1E", 1}, {"1n", "0", 1},
      {"32Gi", "16Gi", 1}, {"4", "8", -1},    {"0", "-0", 0},    {"1.5Gi", "1536Mi", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quantity::Parse(c.a).Cmp(Quantity::Parse(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, which checks every pair in both directions,
    // including those of mixed notation.
    EXPECT_EQ(Quantity::Parse(c.b).Cmp(Quantity::Parse(c.a)), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_LT(Quantity::Parse("999m"), Quantity::Parse("1"));
}

// The receiver's notation is used only where it can state the result exactly. 32Gi - 400Mi is
// 32768Mi - 400Mi = 32368Mi, but 1Ki + 1 is no multiple of 1024 and prints as 1025. In the row 1Ei
// + 8Ei the second operand is already capped to 9223372036854775807 when parsed, so the sum ends
// in 783, one less than nine times 1Ei.
TEST(QuantityTest, ArithmeticKeepsTheReceiversNotation) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* want;
  } cases[] = {
      // The node-limit maxima minus the default ballast.
      {"8", '-', "300m", "7700m"},
      {"32Gi", '-', "400Mi", "32368Mi"},
      // A zero receiver takes the other's notation.
      {"0", '-', "300m", "-300m"},
      {"0", '-', "400Mi", "-400Mi"},
      {"0", '+', "1Ki", "1Ki"},
      {"1Gi", '+', "1Gi", "2Gi"},
      {"1Ki", '+', "1", "1025"},
      {"1", '+', "1Ki", "1025"},
      {"500m", '+', "500m", "1"},
      {"1e3", '+', "1", "1001"},
      {"1", '-', "1", "0"},
      {"1n", '+', "1E", "1000000000000000000000000001n"},
      // Past the cap of binary texts, a binary result is written in decimal
      // SI, which holds its value.
      {"1Ei", '+', "8Ei", "10376293541461622783"},
      {"512Mi", '-', "12E", "-11999999999463129088"},
  };
  for (const auto& c : cases) {
    Quantity q = Quantity::Parse(c.a);
    if (c.op == '+')
      q.Add(Quantity::Parse(c.b));
    else
      q.Sub(Quantity::Parse(c.b));
    EXPECT_EQ(q.String(), c.want) << c.a << ' ' << c.op << ' ' << c.b;
    // Reading the text back guards against a result written in a form that parsing would cap or
    // round.
    EXPECT_EQ(Quantity::Parse(q.String()), q) << c.a << ' ' << c.op << ' ' << c.b;
  }
  // 1e40 parses because it has a single significant digit. Adding 1 would need all 41 digits, so
  // the sum is refused rather than rounded.
  Quantity big = Quantity::Parse("1e40");
  EXPECT_THROW(big.Add(Quantity::Parse("1")), QuantityRangeError);
}

// The integer is multiplied by ten to the power of the scale, then rounded and written like parsed
// text. 15 at scale -10 is 1.5n, which rounds up to 2n; 100 in binary notation is below 1024 and
// gets no suffix.
TEST(QuantityTest, BuildsFromScaledIntegers) {
  EXPECT_EQ(Quantity::FromMilli(1500).String(), "1500m");
  EXPECT_EQ(Quantity::FromInt(2048, Format::kBinarySI).String(), "2Ki");
  EXPECT_EQ(Quantity::FromInt(100, Format::kBinarySI).String(), "100");
  EXPECT_EQ(Quantity::FromScaled(5, 9).String(), "5G");
  EXPECT_EQ(Quantity::FromScaled(15, -10).String(), "2n");
}

struct Limits {
  Quantity cpu;
  // Left out of the JSON when unset. The plain quantity above has no unset state, so it is written
  // even at zero despite carrying the same option.
  std::optional<Quantity> memory;
  static constexpr auto kFields = json::Fields{
      json::Field{"cpu", &Limits::cpu, json::kOmitEmpty},
      json::Field{"memory", &Limits::memory, json::kOmitEmpty},
  };
};

// Encoding does not echo the input: each value is parsed and written canonically, so 2000m comes
// back as 2, and a bare number comes back as a string.
TEST(QuantityTest, JsonIsTheCanonicalTextAndAcceptsNumbers) {
  auto l = json::Decode<Limits>(json::Json::parse(R"({"cpu":"2000m","memory":"1.5Ki"})"));
  EXPECT_EQ(json::Encode(l).dump(), R"({"cpu":"2","memory":"1536"})");
  // The API server takes bare numbers and surrounding blanks too.
  EXPECT_EQ(
      json::Encode(json::Decode<Limits>(json::Json::parse(R"({"cpu":0.5,"memory":1024})"))).dump(),
      R"({"cpu":"500m","memory":"1024"})");
  EXPECT_EQ(json::Decode<Limits>(json::Json::parse(R"({"cpu":" 1 "})")).cpu, Quantity::FromInt(1));
  // A zero quantity is a value, not an empty one.
  EXPECT_EQ(json::Encode(Limits{}).dump(), R"({"cpu":"0"})");
  // A wrong JSON type and an unreadable text both surface as DecodeError, so callers of the codec
  // need not catch the quantity errors.
  for (const char* bad : {R"({"cpu":true})", R"({"cpu":"lots"})", R"({"cpu":[]})"}) {
    EXPECT_THROW(json::Decode<Limits>(json::Json::parse(bad)), json::DecodeError) << bad;
  }
  try {
    json::Decode<Limits>(json::Json::parse(R"({"memory":"1Gb"})"));
    FAIL();
  } catch (const json::DecodeError& e) {
    // The path names the field that failed, which the quantity parser alone could not know.
    EXPECT_EQ(e.path(), "memory");
  }
}

}  // namespace
}  // namespace sentrel::platform::kube::meta
