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

TEST(TextTest, UnquoteRejectsMalformed) {
  for (const char* s : {"abc", "\"abc", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "'a'"}) {
    EXPECT_EQ(Unquote(s), std::nullopt) << s;
  }
  EXPECT_EQ(Unquote("`raw\\n`"), "raw\\n");
  EXPECT_EQ(Unquote(R"("\u00e9\101")"),
            "\xC3\xA9"
            "A");
}

TEST(TextTest, RFC3339Nano) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1734567890)) + nanoseconds(120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-12-19T00:24:50.12Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ParseRFC3339("2024-12-19T00:24:50.12Z"), t);
  EXPECT_EQ(ParseRFC3339("2024-12-19T02:24:50.12+02:00"), t);
  EXPECT_EQ(ParseRFC3339("2024-12-19 00:24:50Z"), std::nullopt);
  EXPECT_EQ(ParseRFC3339("2024-02-30T00:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseRFC3339("2023-02-29T00:00:00Z"), std::nullopt);
  EXPECT_NE(ParseRFC3339("2024-02-29T00:00:00Z"), std::nullopt);
}

TEST(TextTest, UUIDIsVersion4) {
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = NewUUID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, NewUUID());
}

TEST(TextTest, EscapeUserInfo) {
  EXPECT_EQ(EscapeUserInfo("p@ss:w/rd?%"), "p%40ss%3Aw%2Frd%3F%25");
  EXPECT_EQ(EscapeUserInfo("plain-user_1.x~"), "plain-user_1.x~");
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

}  // namespace
}  // namespace sentrel
