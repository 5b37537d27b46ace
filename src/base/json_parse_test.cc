#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace sentrel::json {
namespace {

std::string Nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

std::string ErrorOf(const std::string& text) {
  try {
    Parse(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "no error";
}

TEST(JsonParseTest, ParsesOrdinaryTextAndKeepsKeyOrder) {
  Json j = Parse(R"( {"b": [1, {"c": null}], "a": "x"} )");
  EXPECT_EQ(j.dump(), R"({"b":[1,{"c":null}],"a":"x"})");
}

// Nesting is refused before anything can walk it, at the first level past
// the limit, for arrays and objects alike.
TEST(JsonParseTest, BoundsNesting) {
  EXPECT_EQ(Parse(Nested(kMaxParseDepth, '[', ']')).dump(), Nested(kMaxParseDepth, '[', ']'));
  std::string objects;
  for (int i = 0; i < kMaxParseDepth; ++i) objects += R"({"k":)";
  EXPECT_NO_THROW(Parse(objects + "1" + std::string(kMaxParseDepth, '}')));

  const std::string want = "json: nesting deeper than 256 levels";
  EXPECT_EQ(ErrorOf(Nested(kMaxParseDepth + 1, '[', ']')), want);
  EXPECT_EQ(ErrorOf(R"({"k":)" + Nested(kMaxParseDepth, '[', ']') + "}"), want);
  EXPECT_EQ(ErrorOf(std::string(100'000, '[')), want);
  std::string deep_objects;
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"k":)";
  EXPECT_EQ(ErrorOf(deep_objects), want);
}

TEST(JsonParseTest, MalformedTextNamesThePlace) {
  EXPECT_EQ(ErrorOf("{\"a\": 1,\n  }").rfind("json: parse error at line 2, column 3: ", 0), 0u)
      << ErrorOf("{\"a\": 1,\n  }");
  EXPECT_EQ(ErrorOf("").rfind("json: parse error at line 1, column 1: ", 0), 0u) << ErrorOf("");
  // The parser would quote what it read: part of a password, here.
  std::string error = ErrorOf(R"({"dsn": "postgres://u:hunter2@h/db)");
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  EXPECT_EQ(error.rfind("json: parse error at line 1, column ", 0), 0u) << error;
  // A number beyond a double is malformed text too, and named without its
  // digits.
  for (const char* text : {"1e999", R"({"a": [-6e666]})", "123456789e123456789"}) {
    EXPECT_EQ(ErrorOf(text), "json: number overflow parsing") << text;
  }
}

}  // namespace
}  // namespace sentrel::json
