// The hash text, and the operator version of this build.
#include "apis/postgres/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apis/postgres/build_info.h"
#include "apis/postgres/cluster.h"
#include "apis/postgres/keys.h"

namespace sentrel::apis::postgres {
namespace {

using StringMap = std::map<std::string, std::string>;

// The version written into inherited annotations is this build's.
TEST(BuildInfoTest, OperatorVersionIsTheBuildVersion) {
  EXPECT_EQ(kInfo.version, kOperatorVersion);
}

TEST(HashTest, DigitsMapThroughTheAlphabet) {
  // Each decimal digit is replaced on its own, so 1, 2, 3 and 4 become 5, 6, 7 and 8 in the same
  // order.
  EXPECT_EQ(HashText(1234), "5678");
  EXPECT_EQ(HashText(90), "f4");
  EXPECT_EQ(HashText(0), "4");
  // The largest 32-bit value has ten decimal digits; this is where the upper length bound of ten
  // in the next test comes from.
  EXPECT_EQ(HashText(4294967295u), "86f8fbc6f9");
  // FNV-1a 32 of "" and "a".
  Fnv1a32 h;
  EXPECT_EQ(h.Sum32(), 2166136261u);
  h.Write("a");
  EXPECT_EQ(h.Sum32(), 0xe40c292cu);
}

TEST(HashTest, EqualValuesHashEquallyAndRenderStably) {
  StringMap a, b;
  // The maps are filled in opposite orders, but std::map iterates by key, so both must give one
  // hash.
  a["x"] = "1";
  a["y"] = "2";
  b["y"] = "2";
  b["x"] = "1";
  EXPECT_EQ(ComputeHash(a), ComputeHash(b));

  Cluster c1, c2;
  c1.spec.instances = 3;
  c2.spec.instances = 3;
  // The two texts differ only in key order, which must not reach the hash.
  c1.spec.affinity.node_affinity = json::Json::parse(R"({"b":1,"a":[true,null]})");
  c2.spec.affinity.node_affinity = json::Json::parse(R"({"a":[true,null],"b":1})");
  EXPECT_EQ(ComputeHash(c1.spec), ComputeHash(c2.spec));
  c2.spec.instances = 4;
  EXPECT_NE(ComputeHash(c1.spec), ComputeHash(c2.spec));
  // Absent and empty stay apart.
  c2 = c1;
  // After the copy this is the only difference, so the inequality can come from nothing else.
  c2.spec.enable_pdb = false;
  EXPECT_NE(ComputeHash(c1.spec), ComputeHash(c2.spec));

  std::string h = ComputeHash(c1);
  EXPECT_GE(h.size(), 1u);
  EXPECT_LE(h.size(), 10u);
  EXPECT_EQ(h.find_first_not_of(kHashAlphabet), std::string::npos);

  // The rendering is the documented one, so hashes survive rebuilds.
  PluginConfiguration p;
  p.name = "a\"b";
  p.enabled = true;
  p.parameters = {{"k", "v"}};
  // `&` marks an optional that is set and `nil` one that is not; map keys and strings are quoted
  // and escaped.
  EXPECT_EQ(HashRendering(p),
            R"(("name"="a\"b","enabled"=&true,"isWALArchiver"=nil,"parameters"={"k":"v"}))");
  EXPECT_EQ(HashRendering(std::vector<int32_t>{1, -2}), "[i32:1,i32:-2]");
  EXPECT_EQ(HashRendering(json::Json::parse(R"({"b":1,"a":"x"})")), R"(<{"a":"x","b":1}>)");
  // Rebuilds the hash by hand from the literal text, which ties ComputeHash to rendering, FNV-1a
  // and digit mapping in that order.
  EXPECT_EQ(
      ComputeHash(p), HashText([] {
        Fnv1a32 f;
        f.Write(R"(("name"="a\"b","enabled"=&true,"isWALArchiver"=nil,"parameters"={"k":"v"}))");
        return f.Sum32();
      }()));
}

}  // namespace
}  // namespace sentrel::apis::postgres
