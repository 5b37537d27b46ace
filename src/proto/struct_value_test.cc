// Structured values from JSON trees: every JSON form, and the values the
// protocol cannot carry refused whole.
#include "proto/struct_value.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace sentrel::proto {
namespace {

using json::Json;

// The canonical JSON of `v`, with object keys sorted (the protocol's maps
// print in no fixed order).
std::string Canonical(const google::protobuf::Value& v) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(v, &out).ok());
  return nlohmann::json::parse(out).dump();
}

TEST(StructValueTest, CarriesEveryJsonForm) {
  auto v = ToStructValue(Json::parse(
      R"({"n":null,"b":true,"i":-3,"u":18446744073709551615,"f":1.5,"s":"ü","l":[1,"x",[]],"o":{}})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Canonical(*v), R"({"b":true,"f":1.5,"i":-3,"l":[1,"x",[]],"n":null,"o":{},)"
                           R"("s":"ü","u":1.8446744073709552e+19})");
}

TEST(StructValueTest, RefusesWhatTheProtocolCannotCarry) {
  Json deep = Json::array();
  for (int i = 0; i < kMaxStructValueDepth; ++i) deep = Json::array({deep});
  Json just_deep_enough = Json::array();
  for (int i = 1; i < kMaxStructValueDepth; ++i) just_deep_enough = Json::array({just_deep_enough});
  struct Case {
    const char* name;
    Json value;
    bool carried;
  } cases[] = {
      {"invalid UTF-8 text", Json::array({"ok", std::string("\xc3\x28")}), false},
      {"invalid UTF-8 key", Json::object({{std::string("k\xff"), 1}}), false},
      {"infinity", Json(std::numeric_limits<double>::infinity()), false},
      {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), false},
      {"deeper than the limit", deep, false},
      {"at the limit", just_deep_enough, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToStructValue(c.value).has_value(), c.carried);
  }
}

}  // namespace
}  // namespace sentrel::proto
