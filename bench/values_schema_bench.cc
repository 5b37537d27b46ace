// The two readings of a package values schema against plain YAML parsing of
// the same text, in one run: a realistic schema of about 200 KB (nested
// sections of configurable and internal settings, shared components by
// reference, exposed services in `info`), written as YAML.
//
//   * ParseValuesSchemaMetadata (load, references checked, `info` read);
//   * FilterUserConfigurableSchema (load, prune, convert into JSONSchema);
//   * YamlToJson of the same text (the bounded reader alone);
//   * the same three on the document written as JSON (the form it takes
//     inside a Kubernetes object), against json::Parse.
// The ratio of each reading to the plain parse of its form is what to look
// at.
#include <benchmark/benchmark.h>

#include <string>

#include "apis/agent/values_schema.h"
#include "base/json_parse.h"
#include "base/yaml.h"

namespace sentrel::apis::agent {
namespace {

std::string Setting(int section, int n, int indent) {
  std::string pad(indent, ' ');
  std::string name = "setting" + std::to_string(n);
  std::string out = pad + name + ":\n";
  switch (n % 4) {
    case 0:
      out += pad + "  type: string\n" + pad + "  description: \"Setting " + std::to_string(n) +
             " of section " + std::to_string(section) + ", as the operator documents it\"\n" + pad +
             "  default: value-" + std::to_string(n) + "\n" + pad + "  pattern: \"^[a-z0-9-]+$\"\n";
      break;
    case 1:
      out += pad + "  type: integer\n" + pad + "  minimum: 0\n" + pad + "  maximum: 65535\n" + pad +
             "  default: " + std::to_string(n * 10) + "\n";
      break;
    case 2:
      out += pad + "  type: string\n" + pad + "  enum: [small, medium, large, xlarge]\n" + pad +
             "  default: medium\n";
      break;
    case 3:
      out += pad + "  $ref: \"#/components/schemas/resources\"\n";
      break;
  }
  if (n % 3 == 0) out += pad + "  x-sentrel-user-configurable: true\n";
  if (n % 16 == 5) out += pad + "  x-sentrel-sensitive: true\n";
  return out;
}

std::string RealisticSchema() {
  std::string text =
      "openapi: 3.0.0\n"
      "info:\n"
      "  title: platform package values\n"
      "  version: 1.0.0\n"
      "  x-sentrel-view-role: apps.viewer\n"
      "  x-sentrel-install-role: apps.admin\n"
      "  x-sentrel-visibility: public\n"
      "  x-sentrel-exposed-services:\n";
  for (int i = 0; i < 8; ++i) {
    text += "    - {service_name: svc" + std::to_string(i) + ", port: " + std::to_string(8000 + i) +
            ", display_name: Service " + std::to_string(i) +
            ", connect_role: viewer, protocol: http}\n";
  }
  text +=
      "paths: {}\n"
      "components:\n"
      "  schemas:\n"
      "    resources:\n"
      "      type: object\n"
      "      properties:\n"
      "        cpu: {type: string, default: 500m, x-sentrel-user-configurable: true}\n"
      "        memory: {type: string, default: 512Mi}\n"
      "    dataValues:\n"
      "      type: object\n"
      "      properties:\n";
  int section = 0;
  while (text.size() < 200 * 1024) {
    text += "        section" + std::to_string(section) + ":\n" +
            "          type: object\n          description: Section " + std::to_string(section) +
            "\n          properties:\n";
    for (int n = 0; n < 24; ++n) text += Setting(section, n, 12);
    text += "            nested:\n              type: object\n              properties:\n";
    for (int n = 0; n < 8; ++n) text += Setting(section, n, 16);
    ++section;
  }
  return text;
}

const std::string& Schema() {
  static const std::string text = RealisticSchema();
  return text;
}

const std::string& JsonSchema() {
  static const std::string text = YamlToJson(Schema()).dump();
  return text;
}

// Arg 0: the YAML text, 1: the JSON text.
const std::string& Text(const benchmark::State& state) {
  return state.range(0) == 0 ? Schema() : JsonSchema();
}

void BM_PlainJsonParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(JsonSchema()));
  state.SetBytesProcessed(state.iterations() * JsonSchema().size());
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

void BM_PlainYamlParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YamlToJson(Schema()));
  state.SetBytesProcessed(state.iterations() * Schema().size());
}
BENCHMARK(BM_PlainYamlParse)->Unit(benchmark::kMillisecond);

void BM_ParseValuesSchemaMetadata(benchmark::State& state) {
  for (auto _ : state) {
    ValuesSchemaMetadata m = ParseValuesSchemaMetadata(Text(state));
    if (m.exposed_services.size() != 8) state.SkipWithError("no exposed services");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * Text(state).size());
}
BENCHMARK(BM_ParseValuesSchemaMetadata)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FilterUserConfigurableSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = FilterUserConfigurableSchema(Text(state));
    if (!schema) state.SkipWithError("no schema");
    benchmark::DoNotOptimize(schema);
  }
  state.SetBytesProcessed(state.iterations() * Text(state).size());
}
BENCHMARK(BM_FilterUserConfigurableSchema)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sentrel::apis::agent

BENCHMARK_MAIN();
