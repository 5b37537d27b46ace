// The package values schema: metadata from `info` extensions, and the
// user-configurable schema pruned and converted, with cycles, shared
// components, expansion bombs and unloadable documents.
#include "apis/agent/values_schema.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/yaml.h"
#include "testing/log_capture.h"

namespace sentrel::apis::agent {
namespace {

std::string ReadSchemaTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sentr::model::JSONSchema FromJson(const std::string& text) {
  sentr::model::JSONSchema out;
  auto status = google::protobuf::util::JsonStringToMessage(text, &out);
  EXPECT_TRUE(status.ok()) << status.ToString() << ": " << text;
  return out;
}

// The schema as canonical JSON, or "absent".
std::string Text(const std::optional<sentr::model::JSONSchema>& schema) {
  if (!schema) return "absent";
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(*schema, &out).ok());
  return out;
}

void ExpectSchema(const std::optional<sentr::model::JSONSchema>& got, const char* want) {
  if (std::string_view(want) == "absent") {
    EXPECT_FALSE(got.has_value()) << Text(got);
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, FromJson(want)))
      << "got " << Text(got) << "\nwant " << want;
}

// A document whose values schema is `values` (YAML flow or block text
// indented by 4).
std::string WithValues(const std::string& values, const std::string& more = "") {
  return "components:\n  schemas:\n" + more + "    values:\n" + values;
}

std::string DoublingDag(int levels) {
  std::string schemas;
  for (int i = 0; i < levels; ++i) {
    schemas += "    n" + std::to_string(i) + ":\n      x-sentrel-user-configurable: true\n" +
               "      properties:\n";
    for (const char* p : {"l", "r"})
      schemas += std::string("        ") + p + ": {$ref: \"#/components/schemas/n" +
                 std::to_string(i + 1) + "\"}\n";
  }
  schemas += "    n" + std::to_string(levels) + ": {type: string}\n";
  return "components:\n  schemas:\n    values: {$ref: \"#/components/schemas/n0\"}\n" + schemas;
}

std::string AliasBomb() {
  std::string text = "info: {x-sentrel-view-role: r}\nx-a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "x-a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text + WithValues("      x-sentrel-user-configurable: true\n");
}

TEST(ValuesSchemaTest, RealisticDocumentAsYamlAndAsJson) {
  const std::string yaml = ReadSchemaTestdata("values_schema.yaml");
  const std::string json_text = YamlToJson(yaml).dump();
  const char* want_schema = R"({
    "type": "object",
    "required": ["admin", "replicas", "persistence"],
    "properties": {
      "replicas": {"type": "integer", "minimum": 1, "maximum": 5, "default": 1},
      "admin": {"type": "object", "description": "Administrator account", "required": ["user"],
                "properties": {
                  "user": {"type": "string", "minLength": 3, "maxLength": 64, "default": "admin"},
                  "password": {"type": "string", "format": "password"}}},
      "persistence": {"type": "object", "properties": {
                  "enabled": {"type": "boolean", "default": true},
                  "size": {"type": "string", "enum": ["1Gi", "10Gi", "100Gi"]}}},
      "limits": {"type": "object", "additionalProperties": {"type": "string"}},
      "plugins": {"type": "array", "uniqueItems": true, "maxItems": 20,
                  "items": {"type": "string", "title": "Plugin"}},
      "tier": {"deprecated": true, "oneOf": [
                  {"type": "string", "enum": ["small", "large"]},
                  {"type": "integer", "exclusiveMinimum": 0}]}
    }})";
  ValuesSchemaMetadata want_metadata{
      .view_role = "apps.viewer",
      .install_role = "apps.admin",
      .exposed_services = {{"grafana", 3000, "Grafana UI", "viewer", "http", "X-Forwarded-Prefix"},
                           {"grafana-metrics", 9090, "", "", "", ""}},
      .visibility = "Internal",
  };
  for (const std::string* text : {&yaml, &json_text}) {
    EXPECT_EQ(ParseValuesSchemaMetadata(*text), want_metadata);
    ExpectSchema(FilterUserConfigurableSchema(*text), want_schema);
  }
}

TEST(ValuesSchemaTest, Metadata) {
  struct Case {
    const char* name;
    std::string info;
    ValuesSchemaMetadata want;
    bool warned = false;
  } cases[] = {
      {"no info", "", {}},
      {"info without extensions", "info: {title: t}\n", {}},
      {"extensions without ours", "info: {x-other: 1}\n", {.visibility = "Public"}},
      {"INTERNAL", "info: {x-sentrel-visibility: INTERNAL}\n", {.visibility = "Internal"}},
      {"private", "info: {x-sentrel-visibility: private}\n", {.visibility = "Public"}},
      {"visibility true", "info: {x-sentrel-visibility: true}\n", {.visibility = "Public"}},
      {"numeric role",
       "info: {x-sentrel-view-role: 5, x-sentrel-install-role: admin}\n",
       {.install_role = "admin", .visibility = "Public"}},
      {"port as text",
       "info: {x-sentrel-exposed-services: [{service_name: a, port: 1}, "
       "{service_name: b, port: \"8080\"}]}\n",
       {.visibility = "Public"},
       true},
      {"services not a list",
       "info: {x-sentrel-exposed-services: {service_name: a}}\n",
       {.visibility = "Public"},
       true},
      {"services null", "info: {x-sentrel-exposed-services: null}\n", {.visibility = "Public"}},
      {"service without name",
       "info: {x-sentrel-exposed-services: [{port: 80, other: x}]}\n",
       {.exposed_services = {{"", 80, "", "", "", ""}}, .visibility = "Public"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentrel::testing::LogCapture logs;
    EXPECT_EQ(ParseValuesSchemaMetadata(c.info + "openapi: 3.0.0\n"), c.want);
    EXPECT_EQ(logs.Values("ignoring every exposed service of the values schema: one is malformed",
                          "level")
                  .size(),
              c.warned ? 1u : 0u);
  }
}

TEST(ValuesSchemaTest, PruneAndConvert) {
  struct Case {
    const char* name;
    std::string document;
    const char* want;
  } cases[] = {
      {"marked property kept, unmarked leaf dropped, required follows",
       WithValues("      required: [a, b]\n      properties:\n"
                  "        a: {type: string, x-sentrel-user-configurable: true}\n"
                  "        b: {type: string}\n"),
       R"({"required":["a"],"properties":{"a":{"type":"string"}}})"},
      {"a marked object keeps everything below",
       WithValues("      properties:\n        o:\n          x-sentrel-user-configurable: true\n"
                  "          properties:\n            deep: {properties: {x: {type: string}}}\n"),
       R"({"properties":{"o":{"properties":{"deep":{"properties":{"x":{"type":"string"}}}}}}})"},
      {"false and the text true are unmarked",
       WithValues("      properties:\n"
                  "        f: {type: string, x-sentrel-user-configurable: false}\n"
                  "        t: {type: string, x-sentrel-user-configurable: \"true\"}\n"),
       "absent"},
      {"a marked root converts whole",
       WithValues("      type: object\n      x-sentrel-user-configurable: true\n"
                  "      properties: {a: {type: string}}\n"),
       R"({"type":"object","properties":{"a":{"type":"string"}}})"},
      {"sensitive overrides the format",
       WithValues("      x-sentrel-user-configurable: true\n      format: email\n"
                  "      x-sentrel-sensitive: true\n"),
       R"({"format":"password"})"},
      {"exclusive bounds",
       WithValues(
           "      x-sentrel-user-configurable: true\n      minimum: 5\n"
           "      exclusiveMinimum: true\n      maximum: 9\n      exclusiveMaximum: false\n"),
       R"({"exclusiveMinimum":5,"maximum":9})"},
      {"zero minimums are not carried, zero maximums are",
       WithValues("      x-sentrel-user-configurable: true\n"
                  "      minLength: 0\n      maxLength: 0\n      minProperties: 0\n"),
       R"({"maxLength":"0"})"},
      {"enum values that give nothing are left out",
       WithValues("      x-sentrel-user-configurable: true\n      enum: [a, null, 1]\n"
                  "      default: null\n"),
       R"({"enum":["a",1]})"},
      {"dataValues before values",
       WithValues("      x-sentrel-user-configurable: true\n      title: values\n",
                  "    dataValues: {x-sentrel-user-configurable: true, title: dataValues}\n"),
       R"({"title":"dataValues"})"},
      {"an empty dataValues does not fall back",
       WithValues("      x-sentrel-user-configurable: true\n", "    dataValues:\n"), "absent"},
      {"no values schema", "components:\n  schemas:\n    other: {type: string}\n", "absent"},
      {"no component schemas", "components: {}\n", "absent"},
      {"no components", "openapi: 3.0.0\n", "absent"},
      {"a shared component is pruned per use",
       WithValues("      properties:\n"
                  "        whole: {x-sentrel-user-configurable: true, properties: "
                  "{s: {$ref: \"#/components/schemas/shared\"}}}\n"
                  "        pruned: {$ref: \"#/components/schemas/shared\"}\n",
                  "    shared:\n      properties:\n"
                  "        a: {type: string, x-sentrel-user-configurable: true}\n"
                  "        b: {type: string}\n"),
       R"({"properties":{
            "whole":{"properties":{"s":{"properties":{"a":{"type":"string"},"b":{"type":"string"}}}}},
            "pruned":{"properties":{"a":{"type":"string"}}}}})"},
      {"a self cycle is a leaf",
       WithValues("      properties:\n"
                  "        a: {type: string, x-sentrel-user-configurable: true}\n"
                  "        again: {$ref: \"#/components/schemas/values\"}\n"),
       R"({"properties":{"a":{"type":"string"}}})"},
      {"a cycle below a marked schema is a leaf",
       WithValues("      x-sentrel-user-configurable: true\n"
                  "      properties:\n        next: {$ref: \"#/components/schemas/values\"}\n"
                  "      items: {$ref: \"#/components/schemas/values\"}\n"
                  "      oneOf: [{$ref: \"#/components/schemas/values\"}, {type: string}]\n"),
       R"({"oneOf":[{"type":"string"}]})"},
      {"mutual cycles",
       WithValues("      properties:\n        a: {$ref: \"#/components/schemas/A\"}\n",
                  "    A:\n      properties:\n        b: {$ref: \"#/components/schemas/B\"}\n"
                  "        name: {type: string, x-sentrel-user-configurable: true}\n"
                  "    B:\n      x-sentrel-user-configurable: true\n"
                  "      properties:\n        a: {$ref: \"#/components/schemas/A\"}\n"
                  "        n: {type: integer}\n"),
       R"({"properties":{"a":{"properties":{
            "name":{"type":"string"},
            "b":{"properties":{"n":{"type":"integer"}}}}}}})"},
      {"a doubling DAG is past the budget", DoublingDag(40), "absent"},
      {"a small DAG is not", DoublingDag(3), nullptr},
      {"an alias bomb cannot be loaded", AliasBomb(), "absent"},
      {"10,000 levels cannot be loaded",
       "components: {schemas: {values: " + std::string(10000, '[') + std::string(10000, ']') +
           "}}\n",
       "absent"},
      {"a reference to another file",
       WithValues("      $ref: \"other.yaml#/components/schemas/values\"\n"), "absent"},
      {"a reference to a URL",
       WithValues("      properties:\n        a: {$ref: \"https://example.com/schema.json\"}\n"),
       "absent"},
      {"empty bytes", "", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FilterUserConfigurableSchema(c.document);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ExpectSchema(got, c.want);
  }
}

TEST(ValuesSchemaTest, UnloadableDocumentsGiveEmptyMetadata) {
  const std::string info = "info: {x-sentrel-view-role: r}\n";
  for (const std::string& text :
       {AliasBomb(), info + "x-deep: " + std::string(10000, '[') + std::string(10000, ']') + "\n",
        info + WithValues("      $ref: \"other.yaml\"\n"),
        info + WithValues("      $ref: \"https://example.com/v.json\"\n"),
        std::string("{info: [}")}) {
    EXPECT_EQ(ParseValuesSchemaMetadata(text), ValuesSchemaMetadata{});
  }
  EXPECT_EQ(ParseValuesSchemaMetadata(info).view_role, "r");
}

TEST(ValuesSchemaTest, ExposedServiceKeys) {
  ExposedServiceMetadata s{.service_name = "web", .port = 80};
  EXPECT_EQ(json::Encode(s).dump(), R"({"serviceName":"web","port":80})");
}

}  // namespace
}  // namespace sentrel::apis::agent
