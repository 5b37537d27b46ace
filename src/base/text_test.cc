#include "base/text.h"

#include <gtest/gtest.h>

#include <regex>

namespace sentrel {
namespace {

TEST(TextTest, QuoteMatchesPeerEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xff", R"("\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(Unquote(Quote(c.in)), c.in);
  }
}

// An error text may quote input: nothing of it reaches a terminal as a
// control character, and printable text stays as it is.
TEST(TextTest, EscapeUnprintableLeavesNoControlCharacter) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain \"text\" with \\ and h\xC3\xA9", "plain \"text\" with \\ and h\xC3\xA9"},
      {"a\nb\r\x1b[31mred\x07", R"(a\nb\r\x1b[31mred\a)"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
      {"c1 \xC2\x9B[2J, stray \x9b", R"(c1 \u009b[2J, stray \x9b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeUnprintable(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, UnquoteRejectsMalformed) {
  for (const char* s : {"abc", "\"abc", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "'a'"}) {
    EXPECT_EQ(Unquote(s), std::nullopt) << s;
  }
  EXPECT_EQ(Unquote("`raw\\n`"), "raw\\n");
  EXPECT_EQ(Unquote(R"("\u00e9\101")"),
            "\xC3\xA9"
            "A");
}

TEST(TextTest, FormatRFC3339Nano) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1734567890)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-12-19T00:24:50.12Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(-500ms)), "1969-12-31T23:59:59.5Z");
}

std::chrono::sys_seconds Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(TextTest, ParseRFC3339TimeKeepsInstantFractionAndOffset) {
  struct Case {
    const char* text;
    std::chrono::sys_seconds utc;
    int32_t nanos;
    int fraction_digits;
    int32_t offset_seconds;
  } cases[] = {
      {"2024-12-19T00:24:50Z", Utc(2024, 12, 19, 0, 24, 50), 0, 0, 0},
      {"2024-12-19T00:24:50.12Z", Utc(2024, 12, 19, 0, 24, 50), 120'000'000, 2, 0},
      {"2024-12-19t02:24:50.120000+02:00", Utc(2024, 12, 19, 0, 24, 50), 120'000'000, 6, 7200},
      {"2024-05-01T00:20:30-01:30", Utc(2024, 5, 1, 1, 50, 30), 0, 0, -5400},
      {"2024-12-31T23:30:00-23:59", Utc(2025, 1, 1, 23, 29, 0), 0, 0, -86340},
      {"2024-02-29T23:59:59.999999999z", Utc(2024, 2, 29, 23, 59, 59), 999'999'999, 9, 0},
      {"2000-02-29T00:00:00.000000001Z", Utc(2000, 2, 29, 0, 0, 0), 1, 9, 0},
      {"1969-12-31T23:59:59.5Z", Utc(1969, 12, 31, 23, 59, 59), 500'000'000, 1, 0},
      {"2024-06-01T12:30:00-00:00", Utc(2024, 6, 1, 12, 30, 0), 0, 0, 0},
      // The ends of what the format can write, far outside the system clock.
      {"0001-01-01T00:00:00Z", Utc(1, 1, 1, 0, 0, 0), 0, 0, 0},
      {"0000-01-01T00:00:00Z", Utc(0, 1, 1, 0, 0, 0), 0, 0, 0},
      {"9999-12-31T23:59:59Z", Utc(9999, 12, 31, 23, 59, 59), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<RFC3339Time> t = ParseRFC3339Time(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.utc);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->fraction_digits, c.fraction_digits);
    EXPECT_EQ(t->offset_seconds, c.offset_seconds);
    EXPECT_EQ(t->WallClock(), c.utc + std::chrono::seconds(c.offset_seconds));
  }
}

TEST(TextTest, ParseRFC3339TimeRejectsWhatIsNotAStrictTimeStamp) {
  for (const char* bad : {
           "",                                 // nothing
           "2024-05-01",                       // a date alone
           "2024-05-01T10:20:30",              // no zone
           "2024-05-01T10:20:30.5",            // no zone after a fraction
           "2024-05-01 10:20:30Z",             // a blank for the T
           "2024-05-01X10:20:30Z",             // another letter for the T
           "2024-02-30T00:00:00Z",             // no such day
           "2023-02-29T00:00:00Z",             // not a leap year
           "1900-02-29T00:00:00Z",             // a century that is not a leap year
           "2024-04-31T00:00:00Z",             // a 30-day month
           "2024-00-10T00:00:00Z",             // month 0
           "2024-13-01T00:00:00Z",             // month 13
           "2024-01-00T00:00:00Z",             // day 0
           "2024-05-01T24:00:00Z",             // hour 24
           "2024-05-01T23:60:00Z",             // minute 60
           "2016-12-31T23:59:60Z",             // a leap second
           "2024-05-01T10:20:30.Z",            // a fraction without digits
           "2024-05-01T10:20:30,5Z",           // a comma for the point
           "2024-05-01T10:20:30.1234567891Z",  // ten fraction digits
           "2024-05-01T10:20:30+2",            // a short offset
           "2024-05-01T10:20:30+02",           // an offset without minutes
           "2024-05-01T10:20:30+0200",         // an offset without its colon
           "2024-05-01T10:20:30+24:00",        // offset hour 24
           "2024-05-01T10:20:30+01:60",        // offset minute 60
           "2024-05-01T10:20:30Z ",            // trailing text
           "2024-05-01T10:20:30ZZ",            // two zones
           " 2024-05-01T10:20:30Z",            // leading text
           "24-05-01T10:20:30Z",               // a two-digit year
           "+2024-05-01T10:20:30Z",            // a signed year
           "2024-5-01T10:20:30Z",              // a one-digit month
           "2024-05-01T1a:20:30Z",             // a letter for a digit
           "2024/05/01T10:20:30Z",             // slashes in the date
           "2024-05-01T10-20-30Z",             // dashes in the time
       }) {
    EXPECT_FALSE(ParseRFC3339Time(bad).has_value()) << bad;
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(TextTest, ParseRFC3339GivesClockInstantsWithinTheClocksRange) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1734567890)) + nanoseconds(120000000);
  EXPECT_EQ(ParseRFC3339("2024-12-19T00:24:50.12Z"), t);
  EXPECT_EQ(ParseRFC3339("2024-12-19T02:24:50.12+02:00"), t);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(ParseRFC3339("1969-12-31T23:59:59.5Z"), system_clock::time_point(-500ms));
  EXPECT_EQ(ParseRFC3339("2024-05-01T10:20:30.123456789Z"),
            system_clock::time_point(sys_days{2024y / May / 1} + 10h + 20min + 30s + 123456789ns));
  // The clock's first and last instants, in its partial first and last seconds.
  EXPECT_EQ(ParseRFC3339("1677-09-21T00:12:43.145224192Z"), system_clock::time_point::min());
  EXPECT_EQ(ParseRFC3339("2262-04-11T23:47:16.854775807Z"), system_clock::time_point::max());
  EXPECT_FALSE(ParseRFC3339("1677-09-21T00:12:43.145224191Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2262-04-11T23:47:16.854775808Z").has_value());
  // Valid time stamps whose instants a system-clock time point cannot hold.
  for (const char* far : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_TRUE(ParseRFC3339Time(far).has_value()) << far;
    EXPECT_FALSE(ParseRFC3339(far).has_value()) << far;
  }
}

TEST(TextTest, ParsePostgresTimestampReadsTheServersTextForm) {
  using namespace std::chrono;
  const sys_seconds ten = sys_days{2024y / May / 1} + 10h;
  struct Case {
    const char* text;
    sys_seconds seconds;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2024-05-01 10:00:00", ten, 0, 0},  // no offset: UTC
      {"2024-05-01 10:00:00.5", ten, 500000000, 0},
      {"2024-05-01 12:00:00.123456+02", ten, 123456000, 7200},
      {"2024-05-01 15:30:00+05:30", ten, 0, 19800},
      {"2024-05-01 03:00:00-07:00:00", ten, 0, -25200},
      {"2024-05-01 10:00:00.000000001+00", ten, 1, 0},
  };
  for (const auto& c : cases) {
    std::optional<RFC3339Time> t = ParsePostgresTimestamp(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
  for (const char* bad : {
           "2024-05-01T10:00:00",             // RFC 3339's separator
           "2024-05-01 10:00:00Z",            // a zone letter
           "2024-05-01 10:00:00.",            // a fraction without digits
           "2024-05-01 10:00:00.1234567890",  // ten fraction digits
           "2024-05-01 10:00:00+2",           // a one-digit offset
           "2024-05-01 10:00:00+24",          // an offset past 23 hours
           "2024-05-01 10:00:00+02:",         // an offset cut short
           "2024-05-01 10:00:00 BC",          // an era
           "2023-02-29 10:00:00",             // no such day
           "2024-05-01 10:00",                // no seconds
           "",
       }) {
    EXPECT_FALSE(ParsePostgresTimestamp(bad).has_value()) << bad;
  }
}

TEST(TextTest, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiLower("Content-Type: X-Sentrel_1"), "content-type: x-sentrel_1");
  EXPECT_EQ(AsciiUpper("tcps://Host-1_a"), "TCPS://HOST-1_A");
  // UTF-8 and Latin-1 letters are not ASCII letters: they pass unchanged.
  EXPECT_EQ(AsciiLower("\xC3\x84\xC1Z"), "\xC3\x84\xC1z");
  EXPECT_EQ(AsciiUpper("\xC3\xA4\xE1q"), "\xC3\xA4\xE1Q");
  EXPECT_EQ(AsciiLower(""), "");

  EXPECT_TRUE(AsciiEqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("content", "contents"));
  EXPECT_FALSE(AsciiEqualFold("a-b", "a_b"));
  EXPECT_FALSE(AsciiEqualFold("\xC3\x84", "\xC3\xA4"));  // Ä and ä
  // '@' and '`' are one bit from 'A' and 'a' apart, but no letters.
  EXPECT_FALSE(AsciiEqualFold("@", "`"));
}

TEST(TextTest, UUIDIsVersion4) {
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = NewUUID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, NewUUID());
}

TEST(TextTest, PercentDecodeLeavesIncompleteEscapes) {
  EXPECT_EQ(PercentDecode("p%40ss%3aw%2Frd"), "p@ss:w/rd");
  EXPECT_EQ(PercentDecode(PercentDecode("%2541")), "A");
  // A '%' without two hex digits after it stays as it is.
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  EXPECT_EQ(PercentDecode("%g1%41"), "%g1A");
}

TEST(TextTest, EscapeUserInfo) {
  EXPECT_EQ(EscapeUserInfo("p@ss:w/rd?%"), "p%40ss%3Aw%2Frd%3F%25");
  EXPECT_EQ(EscapeUserInfo("plain-user_1.x~"), "plain-user_1.x~");
}

TEST(TextTest, IsValidUTF8) {
  for (std::string_view ok : {"", "plain", "h\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(IsValidUTF8(ok)) << ok;
  }
  // A stray byte, a cut sequence, an overlong "/", a surrogate, past U+10FFFF.
  for (std::string_view bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << Quote(bad);
  }
  // Past the eight-byte steps over ASCII.
  EXPECT_FALSE(IsValidUTF8("0123456789abcdef\xFF"));
  EXPECT_TRUE(IsValidUTF8("0123456789abcdef\xC3\xA9"));
}

TEST(TextTest, UTF8StreamFollowsIsValidUTF8WhereverTheTextIsCut) {
  // Each edge of the rule's ranges, on both sides.
  for (std::string_view text :
       {"", "plain", "h\xC3\xA9", "\xC2\x80", "\xC1\xBF", "\x80", "\xE0\xA0\x80", "\xE0\x9F\xBF",
        "\xED\x9F\xBF", "\xED\xA0\x80", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "a\xE2\x82", "\xE2\x82\xACz\xFF"}) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      UTF8Stream stream;
      stream.Feed(text.substr(0, cut));
      stream.Feed(text.substr(cut));
      EXPECT_EQ(stream.Ends(), IsValidUTF8(text)) << Quote(text) << " cut at " << cut;
    }
  }
}

TEST(TextTest, ToValidUTF8ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii longer than eight", "plain ascii longer than eight"},
      {"h\xC3\xA9 \xF0\x9F\x98\x80", "h\xC3\xA9 \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + r},              // Latin-1 e acute
      {"a\xC3", "a" + r},                  // cut sequence
      {"\xC0\xAF", r + r},                 // overlong "/"
      {"\xED\xA0\x80x", r + r + r + "x"},  // surrogate
      {"01234567\xFF"
       "89abcdef\xFE",
       "01234567" + r + "89abcdef" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(TextTest, EscapeURLHost) {
  EXPECT_EQ(EscapeURLHost("db-1.example.com"), "db-1.example.com");
  EXPECT_EQ(EscapeURLHost("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(EscapeURLHost("evil@h/x?y#z"), "evil%40h%2Fx%3Fy%23z");
  EXPECT_EQ(EscapeURLHost("2001:db8::7"), "[2001:db8::7]");
  EXPECT_EQ(EscapeURLHost("fe80::1%eth0"), "[fe80::1%25eth0]");
  EXPECT_EQ(EscapeURLHost("[::1]"), "[%5B::1%5D]");
}

}  // namespace
}  // namespace sentrel

namespace sentrel {
namespace {

TEST(TextTest, Base64) {
  struct Case {
    std::string data;
    std::string text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.data), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.data);
  }
  EXPECT_EQ(DecodeBase64("Zm9v\nYmFy\r\n"), "foobar");
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg=="})
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
}

TEST(TextTest, Trim) {
  struct Case {
    std::string_view in, space, blanks;  // TrimSpace, Trim(" ")
  } cases[] = {
      {"", "", ""},    {" \t\r\n", "", "\t\r\n"}, {"  a b ", "a b", "a b"}, {"\ta\v", "a", "\ta\v"},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << Quote(c.in);
    EXPECT_EQ(Trim(c.in, " "), c.blanks) << Quote(c.in);
  }
}

TEST(SplitNonEmptyTest, KeepsOnlyNonEmptyPieces) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"/", {}},
                                         {"a", {"a"}},
                                         {"/api/v1//pods/", {"api", "v1", "pods"}},
                                         {"x//y", {"x", "y"}}}) {
    EXPECT_EQ(SplitNonEmpty(c.text, '/'), c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace sentrel
