#include "base/yaml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"

namespace sentrel {
namespace {

TEST(YamlTest, RoundTripsTrees) {
  auto tree = json::Json::parse(
      R"({"b":{"c":[1,-2,3.5,true,null,"s","123","true",""],"d":{}},"a":[{"x":[[1],[]]}],"k y":"v"})");
  json::Json back = YamlToJson(JsonToYaml(tree));
  EXPECT_EQ(back["b"]["c"], tree["b"]["c"]);
  EXPECT_EQ(back["b"]["d"], tree["b"]["d"]);
  EXPECT_EQ(back["a"], tree["a"]);
  EXPECT_EQ(back["k y"], "v");
}

// Plain scalars take the YAML 1.2 core types; quoted ones stay texts.
TEST(YamlTest, ResolvesPlainScalars) {
  json::Json v = YamlToJson(
      "null: ~\n"
      "yes: True\n"
      "int: -12\n"
      "big: 18446744073709551615\n"
      "huge: 99999999999999999999\n"
      "hex: 0x1F\n"
      "oct: 0o17\n"
      "float: 2.5e3\n"
      "inf: -.inf\n"
      "quoted: \"12\"\n"
      "word: on\n");
  EXPECT_TRUE(v["null"].is_null());
  EXPECT_EQ(v["yes"], true);
  EXPECT_EQ(v["int"], -12);
  EXPECT_EQ(v["big"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v["huge"], "99999999999999999999");
  EXPECT_EQ(v["hex"], 31);
  EXPECT_EQ(v["oct"], 15);
  EXPECT_EQ(v["float"], 2500.0);
  EXPECT_TRUE(std::isinf(v["inf"].get<double>()) && v["inf"].get<double>() < 0);
  EXPECT_EQ(v["quoted"], "12");
  EXPECT_EQ(v["word"], "on");
}

TEST(YamlTest, MalformedTextNamesTheLine) {
  try {
    YamlToJson("a: 1\nb: [unclosed\n");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("yaml: line "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sentrel
