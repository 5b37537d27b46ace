#include "base/html_safe_json.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

TEST(HTMLSafeJSONTest, EscapesInsideStringsAndStaysEquivalentJSON) {
  json::Json v = {{"text", "a<b>&c\u2028d\u2029e\"f\\"}, {"n", 1}, {"k<&>", "ü"}};
  std::string out = DumpHTMLSafeJSON(v);
  EXPECT_EQ(
      out,
      R"({"text":"a\u003cb\u003e\u0026c\u2028d\u2029e\"f\\","n":1,"k\u003c\u0026\u003e":"ü"})");
  EXPECT_EQ(json::Json::parse(out), v);
  // Other three-byte sequences that begin like the separators pass through.
  EXPECT_EQ(HTMLSafeJSON("\"\u2027\u202a\""), "\"\u2027\u202a\"");
}

}  // namespace
}  // namespace sentrel
