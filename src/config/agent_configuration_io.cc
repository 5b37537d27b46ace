#include "config/agent_configuration_io.h"

#include <fmt/format.h>

#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "config/generate.h"
#include "config/validation.h"

namespace sentrel::config {
namespace {

// An entry of a list that a new configuration leaves empty and most users
// fill in, written as a comment under the list's key: with the "[]" deleted
// and the first "# " of each line removed, it is a working entry to edit.
struct ListExample {
  std::string_view path;   // the list's key path
  std::string_view lines;  // the entry, indented as under the key
};

constexpr ListExample kListExamples[] = {
    {"provider.onprem.databases", R"(    - resource_id: "orders"
      # A postgres:// or postgresql:// URL, key=value text, or
      # oracle://user@host:port/service. Keep passwords out of the file:
      # ${NAME} takes one from the environment (PostgreSQL also reads ~/.pgpass).
      dsn: "host=db1.example.com port=5432 dbname=orders user=sentrel sslmode=verify-full"
      tags: ["env=prod", "team=orders"]
      # The directory of pg_dump and pg_dumpall when they are not on PATH.
      pg_bin_path: ""
      disable_host_association: false
      skip_data_source: false
      schema:
        enabled: true
      table_streaming:
        enabled: false
      metrics:
        disabled: false
      logs:
        disabled: false
)"},
    {"provider.onprem.clusters", R"(    - resource_id: "sales"
      name: "sales"
      tags: ["env=prod"]
      # zvh, relvik, patroni, mvk or other.
      manager: "other"
      # With manager zvh: the failover manager's tool and its name of the cluster.
      # zvh:
      #   path: "zvh"
      #   cluster_name: "sales"
      # With manager mvk: the distributed cluster.
      # mvk_cluster:
      #   cluster_name: "sales"
      #   omra_database: "omra"
      # Each node takes the keys of an entry of databases.
      nodes:
        - resource_id: "sales-1"
          dsn: "host=db1.example.com port=5432 dbname=sales user=sentrel sslmode=verify-full"
          settings:
            enabled: true
          schema:
            enabled: true
        - resource_id: "sales-2"
          dsn: "host=db2.example.com port=5432 dbname=sales user=sentrel sslmode=verify-full"
          settings:
            enabled: true
)"},
};

// `yaml` as JsonToYaml writes it (one key or list item per line, four spaces
// a level, comments on lines of their own), with the example of each empty
// list of kListExamples under its key, closed by an empty line.
std::string WithListExamples(const std::string& yaml) {
  std::string out;
  out.reserve(yaml.size() + 4096);
  std::vector<std::pair<size_t, std::string>> keys;  // (indentation, key) above the line
  std::istringstream in(yaml);
  std::string line;
  while (std::getline(in, line)) {
    out += line;
    out += '\n';
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] == '#') continue;
    while (!keys.empty() && keys.back().first >= indent) keys.pop_back();
    if (line[indent] == '-') {
      keys.emplace_back(indent, "-");
      continue;
    }
    size_t colon = line.find(':', indent);
    if (colon == std::string::npos) continue;
    keys.emplace_back(indent, line.substr(indent, colon - indent));
    if (std::string_view(line).substr(colon) != ": []") continue;
    std::string path;
    for (const auto& k : keys) path += (path.empty() ? "" : ".") + k.second;
    for (const ListExample& example : kListExamples) {
      if (example.path != path) continue;
      std::string margin(indent, ' ');
      out +=
          margin + "# An entry: replace \"[]\" above by these lines without their first \"# \".\n";
      std::istringstream entry{std::string(example.lines)};
      for (std::string l; std::getline(entry, l);) out += margin + "# " + l + "\n";
      out += '\n';
    }
  }
  return out;
}

}  // namespace

json::Json EncodeConfiguration(const AgentConfiguration& cfg) { return json::Encode(cfg); }

AgentConfiguration DecodeConfiguration(const json::Json& tree, const json::DecodeOptions& opts) {
  return json::Decode<AgentConfiguration>(tree, opts);
}

std::shared_ptr<const json::Shape> ConfigurationShape() {
  return json::ShapeOf<AgentConfiguration>();
}

AgentConfiguration LoadAgentConfiguration(const LoadOptions& options) {
  json::Json tree =
      LoadTree(EncodeConfiguration(AgentConfiguration{}), *ConfigurationShape(), options);
  json::DecodeOptions decode;
  decode.weak_types = true;
  AgentConfiguration cfg;
  try {
    cfg = DecodeConfiguration(tree, decode);
  } catch (const json::DecodeError& e) {
    throw ConfigError(e.what());
  }
  if (auto problems = ValidateConfiguration(cfg); !problems.empty()) {
    throw ConfigError(fmt::format("{}", fmt::join(problems, "; ")));
  }
  ApplyDerivedSettings(cfg);
  return cfg;
}

void GenerateConfigForAny(const AgentConfiguration& cfg, std::ostream& out) {
  out << WithListExamples(JsonToYaml(EncodeConfiguration(cfg), ConfigurationShape().get()));
  if (!out) throw Error("failed to write configuration");
}

}  // namespace sentrel::config
