// The libyaml event reader against yaml-cpp's document loader, which it
// replaced for reading: over anchors and aliases of every shape the two build
// the same trees. Scalars are compared as texts (yaml-cpp resolves no
// types), so the table tests the structure the reader builds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "base/yaml.h"

namespace sentrel {
namespace {

using json::Json;

// yaml-cpp's tree as the reader builds it with YamlScalars::kTexts: the plain
// null forms are null, every other scalar a text, and a null key the text
// "null".
Json FromYamlCpp(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& e : n) out.push_back(FromYamlCpp(e));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        out[kv.first.IsNull() ? "null" : kv.first.Scalar()] = FromYamlCpp(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

std::string Keys(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("k{0}: v{0}\n", i);
  return out;
}

std::string Items(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("- i{}\n", i);
  return out;
}

TEST(YamlDifferentialTest, AnchorsAndAliasesReadAsYamlCppReadsThem) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"mapping aliased after its mapping grew", "base: &b {k: 1}\nm0: *b\nm1: *b\n"},
      {"mapping aliased past the keys' index",
       "base: &b {k: 1, l: [2, 3]}\n" + Keys(40) + "m0: *b\nm1: *b\n"},
      {"sequence aliased after its mapping grew", "s: &s [1, 2]\na: *s\nb: *s\nc: *s\n"},
      {"scalars", "a: &x hello\nb: *x\nc: [*x, *x]\nd: &q 'quoted'\ne: &n ~\nf: [*q, *n]\n"},
      {"scalar alias as a key", "a: &k name\n*k : v\n"},
      {"empty containers", "a: &e []\nb: &f {}\nc: [*e, *f]\nd: *e\n"},
      {"aliases in a growing sequence", "- &m {a: 1}\n- &s [x, y]\n" + Items(100) + "- *m\n- *s\n"},
      {"anchored sequence element aliased in the same sequence",
       "- &a {k: v}\n- *a\n- *a\n- [*a]\n"},
      {"nested anchors",
       "outer: &o {inner: &i [1, {x: y}], n: 2}\ncopy_o: *o\ncopy_i: *i\nboth: [*o, *i]\n"},
      {"aliases inside an anchored container",
       "a: &a [1]\nb: &b {x: *a, y: *a}\nc: [*b, *b]\nd: *a\n"},
      {"anchored root", "&r {a: [1, 2], b: c}\n"},
      {"anchored root sequence", "&r\n- &a [x]\n- *a\n- *a\n"},
      {"deep", "a:\n  b:\n    c:\n      d: &d {e: [1, 2, 3]}\n      f: *d\n  g: *d\nh: [[[*d]]]\n"},
      {"anchored deep, aliased at the top",
       "a:\n  - b:\n      - &d\n        e: 1\n        f: [g]\n      - x\n  - y\nz: *d\n" +
           Keys(20) + "w: *d\n"},
      {"anchor given again", "a: &x 1\nb: *x\nc: &x [2]\nd: *x\ne: &x {k: v}\nf: *x\n"},
      {"flow mapping", "{a: &a [1, &b {c: d}], e: *b, f: *a, g: [*a, *b]}\n"},
      {"block anchors",
       "defaults: &defaults\n  adapter: postgres\n  host: localhost\n"
       "development:\n  database: dev\n  <<: *defaults\ntest: *defaults\n"},
      {"merge key", "base: &b {k: 1, l: 2}\nderived:\n  <<: *b\n  m: 3\nother: {<<: *b}\n"},
      {"a configuration's shared section",
       "x-metrics: &m {include_databases: [orders, ledger]}\n"
       "postgres:\n  - name: a\n    metrics: *m\n  - name: b\n    metrics: *m\n"},
      {"aliases of aliases", "a: &a [x]\nb: &b [*a, *a]\nc: &c [*b, *b]\nd: [*c, *c]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json want = FromYamlCpp(YAML::Load(c.text));
    const Json got = YamlToJson(c.text, {.scalars = YamlScalars::kTexts});
    EXPECT_EQ(got, want) << "reader: " << got.dump() << "\nyaml-cpp: " << want.dump();
  }
}

}  // namespace
}  // namespace sentrel
