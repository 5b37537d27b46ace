#include "db/value.h"

#include <gtest/gtest.h>

#include "db/errors.h"

namespace sentrel::db {
namespace {

FieldView Text(std::string_view text, uint32_t oid = 25) {
  return FieldView{.text = text, .null = false, .type_oid = oid, .name = "c", .index = 0};
}
FieldView Null(uint32_t oid = 25) {
  return FieldView{.text = "", .null = true, .type_oid = oid, .name = "c", .index = 0};
}

TEST(ScanFieldTest, NullGoesOnlyWhereItCanBeSeen) {
  std::string s;
  EXPECT_THROW(ScanField(Null(), s), ScanError);
  int64_t n;
  EXPECT_THROW(ScanField(Null(20), n), ScanError);
  std::optional<std::string> o = "before";
  ScanField(Null(), o);
  EXPECT_FALSE(o.has_value());
  ScanField(Text("x"), o);
  EXPECT_EQ(o, "x");
  std::vector<std::string> list = {"stale"};
  ScanField(Null(1009), list);
  EXPECT_TRUE(list.empty());
  Value v = 1;
  ScanField(Null(), v);
  EXPECT_TRUE(v.is_null());
}

TEST(ScanFieldTest, ConvertsTextFormat) {
  int16_t i16;
  EXPECT_THROW(ScanField(Text("40000", 23), i16), ScanError);
  int64_t i64;
  ScanField(Text("-9223372036854775808", 20), i64);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_THROW(ScanField(Text("1.5", 1700), i64), ScanError);
  uint32_t u32;
  ScanField(Text("4294967295", 26), u32);
  EXPECT_EQ(u32, 4294967295u);
  bool b;
  ScanField(Text("t", 16), b);
  EXPECT_TRUE(b);
  EXPECT_THROW(ScanField(Text("yes", 16), b), ScanError);
  double d;
  ScanField(Text("-Infinity", 701), d);
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  Bytes bytes;
  ScanField(Text("\\x00ff41", 17), bytes);
  EXPECT_EQ(bytes.data, std::string("\0\xff"
                                    "A",
                                    3));
  json::Json j;
  ScanField(Text(R"({"b":1,"a":[true]})", 3802), j);
  EXPECT_EQ(j.dump(), R"({"b":1,"a":[true]})");
}

TEST(ScanFieldTest, ReadsArrayLiterals) {
  std::vector<std::string> list;
  ScanField(Text(R"({plain,"with space","q\"uote","back\\slash","",NULL2,"NULL"})", 1009), list);
  EXPECT_EQ(list, (std::vector<std::string>{"plain", "with space", "q\"uote", "back\\slash", "",
                                            "NULL2", "NULL"}));
  ScanField(Text("{}", 1009), list);
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(ScanField(Text("{a,NULL}", 1009), list), ScanError);
  EXPECT_THROW(ScanField(Text("{{a},{b}}", 1009), list), ScanError);
}

TEST(ScanFieldTest, ReadsTimestampsWithTheirOffsets) {
  using namespace std::chrono;
  Timestamp want = sys_days{2024y / 3 / 1} + 10h + 30min + 15s + 250000us;
  struct Case {
    std::string text;
    uint32_t oid;
  };
  const Case cases[] = {
      {"2024-03-01 10:30:15.25+00", 1184},
      {"2024-03-01 12:30:15.25+02", 1184},
      {"2024-03-01 05:00:15.25-05:30", 1184},
      {"2024-03-01 10:30:15.250000", 1114},
  };
  for (const Case& c : cases) {
    Timestamp got;
    ScanField(Text(c.text, c.oid), got);
    EXPECT_EQ(got, want) << c.text;
  }
  Timestamp t;
  EXPECT_THROW(ScanField(Text("infinity", 1184), t), ScanError);
  EXPECT_EQ(NativeValue(Text("infinity", 1184)), Value("infinity"));
}

TEST(EncodeParamTest, TypesAndEscapes) {
  using internal::EncodeParam;
  EXPECT_TRUE(EncodeParam(Value()).null);
  EXPECT_TRUE(EncodeParam(std::optional<int>()).null);
  EXPECT_EQ(EncodeParam(42).text, "42");
  EXPECT_EQ(EncodeParam(42).type_oid, 0u);  // the server infers it
  EXPECT_EQ(EncodeParam(1.5).text, "1.5");
  EXPECT_EQ(EncodeParam(true).text, "true");
  internal::EncodedParam list = EncodeParam(std::vector<std::string>{"a,b", "q\"", "\\", "NULL"});
  EXPECT_EQ(list.text, R"({"a,b","q\"","\\","NULL"})");
  EXPECT_EQ(list.type_oid, 1009u);
  EXPECT_TRUE(EncodeParam(Bytes{std::string("\0x", 2)}).binary);
  // libpq sends text parameters as C strings: a NUL would cut the value short.
  EXPECT_THROW(EncodeParam(std::string("a\0b", 3)), Error);
}

TEST(CopyTextTest, EscapesFieldSeparators) {
  std::string out;
  internal::AppendCopyText(Value("a\tb\nc\\d\re"), out);
  out += '|';
  internal::AppendCopyText(Value(), out);
  out += '|';
  internal::AppendCopyText(Value(Bytes{"\x01"}), out);
  EXPECT_EQ(out, "a\\tb\\nc\\\\d\\re|\\N|\\\\x01");
}

}  // namespace
}  // namespace sentrel::db
