// Query definitions: what the exporter runs, where, and how each result
// column becomes a label or a sample.
//
// A definition set maps a definition key (a top-level key of the YAML
// document) to a `Query`. Sets are read once, when an exporter is built, and
// are shared read-only by every server of that exporter afterwards, so any
// number of threads may read them at once.
//
// `ParseConfig` reads one document handed over in memory; `LoadConfig` reads
// a file or a directory tree. Both are parsers of outside input: the YAML
// reader bounds size, depth and expansion, and `LoadConfig` bounds the depth
// of the directory tree, each failing with an error that names the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "platform/prom/collector.h"

namespace sentrel::metrics::sqlexporter {

// Usages that a column may have, mapped to whether the usage carries a value.
// Matched exactly: the words are upper case.
const std::map<std::string, bool, std::less<>>& ColumnUsage();

struct Column;

// One metric of a definition, as the explanations list it.
struct MetricDesc {
  std::string name;  // "<prefix>_<column>{<label>,<label>}"
  std::vector<std::string> labels;
  const Column* column = nullptr;  // points into the definition

  // "<name> <usage padded to 8> <description>"
  std::string String() const;
};

struct Column {
  std::string name;
  std::string usage;
  std::string rename;
  std::vector<double> bucket;
  std::string scale;
  std::string default_value;  // YAML key "default"
  std::string desc;           // YAML key "description"

  // Gauge for GAUGE, counter for COUNTER (compared upper-cased); asked only
  // of value-carrying columns.
  platform::prom::MetricType PrometheusValueType() const;
  // "<usage padded to 8> <name padded to 20> <description>"
  std::string String() const;
  // The metric of this column under `prefix` with the label names `labels`.
  MetricDesc MetricDescOf(std::string_view prefix, const std::vector<std::string>& labels) const;
  // `rename` when set, else `name`.
  const std::string& ExposedName() const { return rename.empty() ? name : rename; }

  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Column::name},        json::Field{"usage", &Column::usage},
      json::Field{"rename", &Column::rename},    json::Field{"bucket", &Column::bucket},
      json::Field{"scale", &Column::scale},      json::Field{"default", &Column::default_value},
      json::Field{"description", &Column::desc},
  };
};

struct PredicateQuery {
  std::string name;  // empty: named by its position, from 0
  std::string sql;   // YAML key "predicate_query"
  double ttl = 0;    // shown by the HTML explanation only

  static constexpr auto kFields = json::Fields{
      json::Field{"name", &PredicateQuery::name},
      json::Field{"predicate_query", &PredicateQuery::sql},
      json::Field{"ttl", &PredicateQuery::ttl},
  };
};

struct Query {
  std::string name;  // defaults to the definition key
  std::string desc;
  std::string sql;  // YAML key "query"
  std::vector<PredicateQuery> predicate_queries;
  std::string branch;  // the definition key; set by LoadConfig only
  std::vector<std::string> tags;
  double ttl = 0;      // seconds
  double timeout = 0;  // seconds; 0: no limit
  int priority = 0;
  int min_version = 0;  // inclusive; 0: no bound
  int max_version = 0;  // exclusive; 0: no bound
  bool fatal = false;
  bool skip = false;
  // The `metrics` list: each entry maps column keys to columns, in order.
  std::vector<std::vector<std::pair<std::string, Column>>> metrics;
  std::string path;  // base name of the source file; LoadConfig only

  // Derived from `metrics` by the loaders.
  // Where the column of each name sits in `metrics`: the entry and the place
  // in it; a later one of the same name wins. (Each column is kept once.)
  std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>> column_at;
  std::vector<std::string> column_names;
  std::vector<std::string> label_names;
  std::vector<std::string> metric_names;

  // The column of that name (see column_at), or nullptr.
  const Column* FindColumn(std::string_view name) const;
  bool HasTag(std::string_view tag) const;
  std::vector<Column> ColumnList() const;
  std::vector<std::string> LabelList() const;
  std::vector<MetricDesc> MetricList() const;
  Duration TimeoutDuration() const;

  // A one-entry YAML map from `branch` to this definition.
  std::string MarshalYAML() const;
  // A comment block explaining the definition, followed by its YAML.
  std::string Explain() const;
  // The same as an HTML block.
  std::string HTML() const;
};

using QueryPtr = std::shared_ptr<const Query>;
// A definition set, by definition key.
using Queries = std::map<std::string, QueryPtr>;

// Parses one YAML document. Throws sentrel::Error: "malformed config: ..."
// for text that is not such a document (also when a YAML limit is hit),
// "column <key> have unsupported usage: <usage>" for a column whose usage is
// missing or not one of ColumnUsage's words.
Queries ParseConfig(std::string_view text);

// Levels of subdirectories that LoadConfig descends into.
inline constexpr int kMaxConfigDirDepth = 16;
// Bytes of one definition file.
inline constexpr size_t kMaxConfigFileBytes = size_t{4} << 20;

// Loads a file, or every *.yaml / *.yml file and subdirectory of a directory
// (in name order; a failing one is skipped with a warning; definitions
// without priority get 101 + k for the k-th loaded entry). File definitions
// get `path`, `branch` and their time limit normalised (0 becomes 100 ms, a
// negative one no limit).
Queries LoadConfig(const std::string& path);

}  // namespace sentrel::metrics::sqlexporter
