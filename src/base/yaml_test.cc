#include "base/yaml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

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
  // Characters that YAML takes only escaped: DEL, C1 controls, U+FFFE.
  json::Json odd = {{"\x7f key", "\x01\x7f\xc2\x85\xc2\x9f\xef\xbf\xbe\xef\xbf\xbd"}};
  EXPECT_EQ(YamlToJson(JsonToYaml(odd)), odd);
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

// The corners of the core rules: where an integer, a number or a special
// word stops and a text begins.
TEST(YamlTest, ResolvesTheCornersOfPlainScalars) {
  const double inf = HUGE_VAL;
  struct Case {
    std::string in;
    json::Json want;
  } cases[] = {
      {"", nullptr},
      {"nULL", "nULL"},
      {"tRUE", "tRUE"},
      {"FALSE", false},
      {"-0", 0},
      {"+12", 12},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", "-9223372036854775809"},
      {"9223372036854775808", uint64_t{9223372036854775808u}},
      {"18446744073709551616", "18446744073709551616"},
      {"+", "+"},
      {"-", "-"},
      {"1-", "1-"},
      {"0x1f", 31},
      {"0X1F", "0X1F"},
      {"0x", "0x"},
      {"0xg", "0xg"},
      {"-0x1", "-0x1"},
      {"0xFFFFFFFFFFFFFFFF", INT64_MAX},  // saturates
      {"0o8", "0o8"},
      {"0o", "0o"},
      {"0O17", "0O17"},
      {"1.", 1.0},
      {".5", 0.5},
      {".", "."},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1.e3", 1000.0},
      {"+.5e-1", 0.05},
      {"1e", "1e"},
      {"1e+", "1e+"},
      {"e3", "e3"},
      {".e3", ".e3"},
      {"1.5.5", "1.5.5"},
      {"1e999", inf},
      {"+.inf", inf},
      {"+.Inf", "+.Inf"},
      {"-.INF", -inf},
      {".nan", ".nan"},
      {"1_000", "1_000"},
      // Linear, whatever the length: a regular expression engine that
      // backtracks recursively runs out of stack here.
      {std::string(50'000, '7'), std::string(50'000, '7')},
      {"1." + std::string(50'000, '5'), 1.5555555555555556},
  };
  for (const auto& c : cases) {
    json::Json got = ResolveYamlScalar(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    EXPECT_EQ(got.type(), c.want.type()) << c.in.substr(0, 40);
  }
  // The same through the parser.
  EXPECT_EQ(YamlToJson("n: " + std::string(50'000, '7'))["n"], std::string(50'000, '7'));
}

std::string ErrorOf(const std::string& text, const YamlReadOptions& options = {}) {
  try {
    YamlToJson(text, options);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Each limit stops a document that would otherwise exhaust the stack or
// memory, with an error naming it.
TEST(YamlTest, LimitsDepthExpansionAndSize) {
  // Nine levels of ten aliases each: 10^9 leaves from a few hundred bytes.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = fmt::format("*a{}", i - 1);
    laughs += fmt::format("a{0}: &a{0} [{1}]\n", i, Repeat(prev + ", ", 9) + prev);
  }
  // A megabyte text used a hundred times.
  std::string wide =
      "a: &big " + std::string(1 << 20, 'x') + "\nb: [" + Repeat("*big, ", 99) + "*big]\n";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"alias inside itself", "a: &x [*x]\n", "yaml: line 1: nesting deeper than 256 levels"},
      {"mapping alias inside itself", "a: &x {b: *x}\n", "nesting deeper than 256 levels"},
      {"flow nesting past the limit", Repeat("[", 257) + Repeat("]", 257),
       "yaml: line 1: nesting deeper than 256 levels"},
      {"block nesting past the limit", Repeat("- ", 257) + "x\n", "nesting deeper than 256 levels"},
      // Deeper still, the parser's own guard answers, before its recursion
      // can exhaust the stack.
      {"100,000 open brackets", std::string(100'000, '['), "nesting deeper than 256 levels"},
      {"100,000 nested block sequences", Repeat("- ", 100'000) + "x\n",
       "nesting deeper than 256 levels"},
      {"billion laughs", laughs, "more than 500000 nodes (aliases counted at every use)"},
      {"one large text used many times", wide,
       "more than 16777216 bytes of text (aliases counted at every use)"},
      {"input too large", "a: " + std::string(kYamlMaxInputBytes, 'x'),
       fmt::format("yaml: input of {} bytes is larger than the limit of 4194304 bytes",
                   kYamlMaxInputBytes + 3)},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(c.text);
    EXPECT_NE(error.find(c.want), std::string::npos) << c.name << ": " << error;
  }

  // Up to the limits, the same documents are fine.
  json::Json deep = YamlToJson(Repeat("[", 256) + Repeat("]", 256));
  int levels = 1;
  for (const json::Json* v = &deep; !v->empty(); v = &(*v)[0]) ++levels;
  EXPECT_EQ(levels, 256);
  json::Json shared = YamlToJson("a: &x {k: v}\nb: [*x, *x]\n");
  EXPECT_EQ(shared["b"][1]["k"], "v");
  // An anchored value whose key is given again lives on for its aliases.
  EXPECT_EQ(YamlToJson("a: &x {k: [v]}\na: 1\nb: *x\n"),
            json::Json::parse(R"({"a": 1, "b": {"k": ["v"]}})"));
  // Either limit holds without the other.
  std::string error =
      ErrorOf(laughs, {.limits = {.max_nodes = 1'000'000'000, .max_text_bytes = 100}});
  EXPECT_NE(error.find("more than 100 bytes of text"), std::string::npos) << error;
}

// The limits hold as the text is read: a document past one is refused where
// it passes it, whatever follows. Here a quote left open at the end of each
// text is never reached; a reader that read the whole text before it
// counted would report that instead.
TEST(YamlTest, LimitsStopTheReadWhereTheyArePassed) {
  const std::string open_end = ", \"unclosed";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"flow list", "[" + Repeat("1,", 600'000) + "1" + open_end,
       "yaml: line 1: more than 500000 nodes (aliases counted at every use)"},
      {"flow list over many lines", "[\n" + Repeat("1,\n", 600'000) + "1" + open_end,
       "yaml: line 500001: more than 500000 nodes (aliases counted at every use)"},
      {"flow mapping", "{" + Repeat("k: 1, ", 300'000) + "k: 1" + open_end,
       "yaml: line 1: more than 500000 nodes (aliases counted at every use)"},
      {"block list", Repeat("- 1\n", 600'000) + "- \"unclosed",
       "yaml: line 500000: more than 500000 nodes (aliases counted at every use)"},
      {"flow nesting", Repeat("[", 300) + "1" + Repeat(", 1", 600) + open_end,
       "yaml: line 1: nesting deeper than 256 levels"},
      {"block nesting", Repeat("- ", 300) + "x\n\"unclosed",
       "yaml: line 1: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.want) << c.name;
  // Stored image sets are read with wider limits, which hold the same way.
  const YamlReadOptions wide{
      .scalars = YamlScalars::kTexts,
      .limits = {.max_input_bytes = size_t{32} << 20, .max_nodes = 1'000'000}};
  EXPECT_EQ(ErrorOf("[" + Repeat("1,", 1'200'000) + "1" + open_end, wide),
            "yaml: line 1: more than 1000000 nodes (aliases counted at every use)");
}

// Readers whose records convert texts themselves keep every scalar a text.
TEST(YamlTest, TextScalarsStayTexts) {
  json::Json v = YamlToJson("a: 16.10\nb: true\nc: ~\nd: !!str null\ne: \"null\"\nf:\n",
                            {.scalars = YamlScalars::kTexts});
  EXPECT_EQ(v.dump(), R"({"a":"16.10","b":"true","c":null,"d":"null","e":"null","f":null})");
}

TEST(YamlTest, MalformedTextNamesTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\nb: [unclosed\n", "yaml: line "},
      // Neither could be written out again as JSON or YAML.
      {"a: 1\nb: \"\xFF\"\n", "yaml: line 2: invalid UTF-8"},
      {"a: 1\n? [b]\n: 2\n", "yaml: line 2: a key that is not a text"},
  };
  for (const auto& [text, want] : cases) {
    try {
      YamlToJson(text);
      ADD_FAILURE() << "no error: " << want;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  }
}

// A person's file is read whole or refused: a key written twice and a
// second document would otherwise be read as one value and one document
// without a word.
TEST(YamlTest, StrictReadingRefusesRepeatedKeysAndFurtherDocuments) {
  std::string forty_keys;
  for (int i = 0; i < 40; ++i) forty_keys += fmt::format("k{}: {}, ", i, i);
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\nb:\n  c: 2\n  c: 3\n", "yaml: line 4: key \"c\" given twice"},
      {"a: 1\na: 2\n", "yaml: line 2: key \"a\" given twice"},
      {"list:\n  - {x: 1, x: 2}\n", "yaml: line 2: key \"x\" given twice"},
      {"a: 1\n---\nb: 2\n", "yaml: line 2: more than one document"},
      {"---\na: 1\n\n---\n", "yaml: line 4: more than one document"},
      // Past the point where a mapping's keys are found through an index.
      {"{" + forty_keys + "k3: x}\n", "yaml: line 1: key \"k3\" given twice"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(YamlToJson(text));
    try {
      YamlToJson(text, {.strict = true});
      ADD_FAILURE() << "no error: " << want;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  // Otherwise the last value is read, in the key's first place.
  json::Json many = YamlToJson(cases[std::size(cases) - 1].first);
  EXPECT_EQ(many.size(), 40u);
  EXPECT_EQ(std::next(many.begin(), 3).key(), "k3");
  EXPECT_EQ(many["k3"], "x");
  EXPECT_EQ(many["k39"], 39);
  // A text that starts no value is refused by either reader.
  for (bool strict : {false, true}) {
    EXPECT_EQ(ErrorOf("\n,general:\n  port: 1\n", {.strict = strict}),
              "yaml: line 2: text that starts no value");
  }
  // One document, with or without its markers, and different keys are fine.
  for (std::string ok : {"", "---\na: 1\n...\n", "a: {b: 1}\nA: {b: 1}\nc: [1, 1]\n"}) {
    EXPECT_EQ(YamlToJson(ok, {.strict = true}), YamlToJson(ok)) << ok;
  }
}

}  // namespace
}  // namespace sentrel
