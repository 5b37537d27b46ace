// Loading OpenAPI documents: JSON and YAML alike, the reader's limits, local
// references only, reference chains and loops, and the schema view.
#include "platform/openapi/document.h"

#include <gtest/gtest.h>

#include <string>

namespace sentrel::platform::openapi {
namespace {

using json::Json;

// Builds a text of less than a kilobyte that grows enormously once its aliases are expanded. The
// list a0 holds 10 texts and each later list names the one before it ten times, so a1 stands for
// 100 texts and a8 for 10^9.
std::string AliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

TEST(OpenApiDocumentTest, JsonAndYamlLoadTheSameTree) {
  // The leading brace sends this text through the JSON parser; the text below starts with a key
  // and takes the YAML path.
  Document from_json =
      LoadDocument(R"({"openapi":"3.0.0","info":{"title":"t","x-a":[1,{"b":null}]},)"
                   R"("components":{"schemas":{"values":{"type":"object"}}}})");
  Document from_yaml = LoadDocument(R"(
openapi: "3.0.0"
info:
  title: t
  x-a: [1, {b: null}]
components:
  schemas:
    values: {type: object}
)");
  EXPECT_EQ(from_json.root(), from_yaml.root());
  EXPECT_EQ(Extensions(*from_yaml.Info()).dump(), R"({"x-a":[1,{"b":null}]})");
  EXPECT_EQ(Schema(*from_yaml.ComponentSchema("values")->value).Types(),
            std::vector<std::string>{"object"});
  // The document does have component schemas, so this shows that an unknown name gives nullopt
  // rather than an empty SchemaRef.
  EXPECT_FALSE(from_yaml.ComponentSchema("dataValues").has_value());
}

// The rows that start with a bracket, and the broken flow map that starts with a brace, all end up
// in the YAML reader, hence the "yaml: " in most of their errors.
TEST(OpenApiDocumentTest, RefusesWhatItMustNotLoad) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"file reference", R"({"components":{"schemas":{"v":{"$ref":"other.yaml#/v"}}}})",
       R"(openapi: reference "other.yaml#/v" leaves the document)"},
      {"URL reference", R"({"components":{"schemas":{"v":{"$ref":"https://example.com/s.json"}}}})",
       R"(openapi: reference "https://example.com/s.json" leaves the document)"},
      {"dangling reference", R"({"components":{"schemas":{"v":{"$ref":"#/components/x"}}}})",
       R"(openapi: reference "#/components/x" leads nowhere)"},
      {"alias bomb", AliasBomb(), "openapi: yaml: "},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "openapi: yaml: "},
      {"not an object", "[1, 2]", "openapi: the document is not an object"},
      {"not YAML", "{a: [}", "openapi: yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LoadDocument(c.text);
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& e) {
      // Compares only the start of the message, since the rest of a YAML error is the reader's own
      // wording.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

// Uses the default limits and looks for their numbers in the messages.
TEST(OpenApiDocumentTest, LimitsAreNamed) {
  try {
    LoadDocument(AliasBomb());
    ADD_FAILURE() << "loaded";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("200000"), std::string::npos) << e.what();
  }
  try {
    // 200 nested lists are far below the node limit, so only the depth limit of 128 can refuse
    // them.
    LoadDocument(std::string(200, '[') + std::string(200, ']'));
    ADD_FAILURE() << "loaded";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("128"), std::string::npos) << e.what();
  }
}

TEST(OpenApiDocumentTest, JsonAndYamlKeepTheSameLimits) {
  const LoadLimits small{.max_input_bytes = 200, .max_nodes = 10, .max_depth = 4};
  // Counts 13 nodes: the map, its key, the list and ten numbers.
  std::string many = R"({"a":[1,2,3,4,5,6,7,8,9,10]})";
  // Five maps deep, one over the limit, yet only 9 nodes (five maps and four keys), so the node
  // limit of 10 does not trip first.
  std::string deep = R"({"a":{"b":{"c":{"d":{}}}}})";
  // 308 bytes but only three nodes, so the size limit alone can refuse it.
  std::string big = R"({"a":")" + std::string(300, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"JSON nodes", many, "more than 10 nodes"},
      {"YAML nodes", "a: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n", "more than 10 nodes"},
      {"JSON depth", deep, "nesting deeper than 4 levels"},
      {"YAML depth", "a: {b: {c: {d: {}}}}\n", "nesting deeper than 4 levels"},
      {"JSON size", big, "larger than the limit of 200 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LoadDocument(c.text, small);
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A map, its key, a list and seven numbers: ten nodes either way.
  EXPECT_NO_THROW(LoadDocument(R"({"a":[1,2,3,4,5,6,7]})", small));
  EXPECT_NO_THROW(LoadDocument("a: [1, 2, 3, 4, 5, 6, 7]\n", small));
}

// None of these references starts with "#", so each would fail the load if its key were searched.
TEST(OpenApiDocumentTest, DataIsNotSearchedForReferences) {
  EXPECT_NO_THROW(LoadDocument(
      R"({"components":{"schemas":{"v":{"default":{"$ref":"a.yaml"},"enum":[{"$ref":"b"}],)"
      R"("x-sentrel-note":{"$ref":"http://x"},"example":{"$ref":"c"}}}}})"));
}

TEST(OpenApiDocumentTest, ReferenceChainsAndLoops) {
  Document doc = LoadDocument(R"(
components:
  schemas:
    values: {$ref: "#/components/schemas/middle"}
    middle: {$ref: "#/components/schemas/a~1b"}
    a/b: {type: string, minLength: 3, maxLength: -1, exclusiveMinimum: true, minimum: 2}
    loop: {$ref: "#/components/schemas/loop2"}
    loop2: {$ref: "#/components/schemas/loop"}
    empty:
)");
  // Loading succeeds although loop and loop2 refer to each other, because both targets exist; the
  // loop shows only when it is resolved.
  SchemaRef values = *doc.ComponentSchema("values");
  // The chain runs through middle to "a/b", but the text kept is that of the first step.
  EXPECT_EQ(values.ref, "#/components/schemas/middle");
  ASSERT_TRUE(values);
  Schema s(*values.value);
  EXPECT_EQ(s.Types(), std::vector<std::string>{"string"});
  EXPECT_EQ(s.Count("minLength"), 3u);
  // A negative count reads as absent.
  EXPECT_FALSE(s.Count("maxLength").has_value());
  EXPECT_TRUE(s.ExclusiveMinimum());
  EXPECT_EQ(s.Minimum(), 2.0);
  // The star opens the optional, so these two lines test the SchemaRef: both names exist, but
  // neither leads to a schema.
  EXPECT_FALSE(*doc.ComponentSchema("loop"));
  EXPECT_FALSE(*doc.ComponentSchema("empty"));
}

}  // namespace
}  // namespace sentrel::platform::openapi
