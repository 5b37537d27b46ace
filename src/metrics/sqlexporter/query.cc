/*
 * Turns YAML query definitions into shared, read-only `Query` objects and renders them back as
 * YAML, commented text or HTML. LoadPath sends a directory to LoadDir and other paths to LoadFile;
 * LoadDir calls LoadPath again for its entries, and LoadFile passes the file's text to
 * ParseConfig. ParseConfig decodes the scalar keys through QueryYaml and leaves the columns to
 * AddMetrics, which also fills the name lists and the `column_at` index. Lookups and renderers
 * rely on that index, so whoever changes `metrics` after loading must rebuild the derived fields
 * too.
 */
#include "metrics/sqlexporter/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "base/yaml.h"
#include "metrics/sqlexporter/logger.h"

namespace sentrel::metrics::sqlexporter {

namespace {

// The scalar keys of a definition; `metrics` is walked by hand because its
// order (entries, and columns inside an entry) is meaningful.
struct QueryYaml {
  std::string name;
  std::string desc;
  std::string sql;
  std::vector<PredicateQuery> predicate_queries;
  std::vector<std::string> tags;
  double ttl = 0;
  double timeout = 0;
  int priority = 0;
  int min_version = 0;
  int max_version = 0;
  bool fatal = false;
  bool skip = false;

  // Ties a YAML key to the member it fills; `query` lands in `sql`. A key added here must also be
  // copied into Query by ParseConfig, or its value is lost there.
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &QueryYaml::name},
      json::Field{"desc", &QueryYaml::desc},
      json::Field{"query", &QueryYaml::sql},
      json::Field{"predicate_queries", &QueryYaml::predicate_queries},
      json::Field{"tags", &QueryYaml::tags},
      json::Field{"ttl", &QueryYaml::ttl},
      json::Field{"timeout", &QueryYaml::timeout},
      json::Field{"priority", &QueryYaml::priority},
      json::Field{"min_version", &QueryYaml::min_version},
      json::Field{"max_version", &QueryYaml::max_version},
      json::Field{"fatal", &QueryYaml::fatal},
      json::Field{"skip", &QueryYaml::skip},
  };
};

// Lets a scalar convert to the type of its field: `scale: 0.5` fills a string member with "0.5".
// Text that is no number still fails for a numeric field, as in `ttl: soon`.
const json::DecodeOptions kLenient{.weak_types = true};

// Works in one pass over the input, so the ampersands it inserts are not escaped a second time.
// Both kinds of quote are replaced as well as the angle brackets.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A YAML double-quoted scalar (valid for any text).
std::string YamlQuote(std::string_view s) { return json::Json(std::string(s)).dump(); }

std::string FormatSeconds(double s) { return fmt::format("{}", s); }

// Zero means unbounded on that side: 140000 and 0 give "140000 ~ higher", and two zeros give
// "lower ~ higher".
std::string VersionRange(const Query& q) {
  std::string low = q.min_version != 0 ? std::to_string(q.min_version) : "lower";
  std::string high = q.max_version != 0 ? std::to_string(q.max_version) : "higher";
  return low + " ~ " + high;
}

std::string JoinTags(const std::vector<std::string>& tags) {
  return "[" + fmt::format("{}", fmt::join(tags, ", ")) + "]";
}

// A column without a valid usage: rejects the whole document.
class UsageError : public Error {
 public:
  using Error::Error;
};

// Walks the `metrics` list into the definition's columns and name lists.
void AddMetrics(const json::Json& list, Query& q) {
  // A bare `metrics:` key arrives as null and means no columns.
  if (list.is_null()) return;
  if (!list.is_array()) throw Error("metrics: expected a list");
  for (const auto& entry : list) {
    // A null item is dropped before anything is pushed, so it takes no index in `metrics`. An
    // empty map does take one, as an entry without columns.
    if (entry.is_null()) continue;
    if (!entry.is_object()) throw Error("metrics: expected a map of columns");
    std::vector<std::pair<std::string, Column>> columns;
    for (const auto& [key, value] : entry.items()) {
      Column column;
      // A column key without a body keeps the default Column, whose empty usage is then refused
      // below.
      if (!value.is_null()) {
        try {
          json::DecodeInto(value, column, kLenient);
        } catch (const std::exception& e) {
          // ParseConfig puts its own prefix in front, so a bad column `c` of definition `q` reads
          // "malformed config: q: metrics.c: ...".
          throw Error(fmt::format("metrics.{}: {}", key, e.what()));
        }
      }
      // Must come before the lists and the index are filled, since those hold the final name:
      // `n_live_tup: {name: live}` is recorded as `live`, and its key is not searchable.
      if (column.name.empty()) column.name = key;
      // The match is exact, so `gauge` is refused. The separate exception type lets ParseConfig
      // pass this message on without adding its prefix.
      if (ColumnUsage().find(column.usage) == ColumnUsage().end()) {
        throw UsageError(fmt::format("column {} have unsupported usage: {}", key, column.usage));
      }
      q.column_names.push_back(column.name);
      // HISTOGRAM and DISCARD match neither branch, so such columns appear in `column_names`
      // alone.
      if (column.usage == "GAUGE" || column.usage == "COUNTER") {
        q.metric_names.push_back(column.name);
      } else if (column.usage == "LABEL") {
        q.label_names.push_back(column.name);
      }
      // These are the positions the column is about to take, so they have to be read before the
      // two pushes; the sole column of the third entry gets {2, 0}. Positions are stored instead
      // of pointers so that a copied Query finds its own columns. Plain assignment makes a later
      // column of the same name win.
      q.column_at[column.name] = {static_cast<uint32_t>(q.metrics.size()),
                                  static_cast<uint32_t>(columns.size())};
      columns.emplace_back(key, std::move(column));
    }
    q.metrics.push_back(std::move(columns));
  }
}

// Declared ahead because LoadDir and LoadPath call each other.
Queries LoadPath(const std::string& path, int depth);

// Parses one file and adds what ParseConfig cannot know: the file's base name, the key as
// `branch`, and the normalised time limit. Parse errors pass through unchanged; read errors gain
// the path.
Queries LoadFile(const std::string& path) {
  std::string text;
  try {
    text = ReadFileWithin(path, kMaxConfigFileBytes);
  } catch (const Error& e) {
    throw Error(fmt::format("fail reading config file {}: {}", path, e.what()));
  }
  Queries parsed = ParseConfig(text);
  Queries out;
  std::string base = std::filesystem::path(path).filename().string();
  for (auto& [key, q] : parsed) {
    // The parsed set holds pointers to const, so the changes go into a copy that replaces the
    // original in the result.
    auto copy = std::make_shared<Query>(*q);
    copy->path = base;
    copy->branch = key;
    // The two cases must stay one chain. A limit of -1 becomes 0, meaning no limit; a separate
    // test for 0 afterwards would turn it into 0.1.
    if (copy->timeout == 0) {
      copy->timeout = 0.1;
    } else if (copy->timeout < 0) {
      copy->timeout = 0;
    }
    out[key] = std::move(copy);
  }
  logDebugf("load {} queries from {}, ", out.size(), path);
  return out;
}

// Merges the definitions of a directory's entries into one set. A failure to list the directory
// itself is thrown, while a failure inside an entry costs just that entry.
Queries LoadDir(const std::string& path, int depth) {
  // For a nested directory the calling LoadDir catches this and logs a warning, so a tree that is
  // too deep loses its lower part but still loads.
  if (depth >= kMaxConfigDirDepth) {
    throw Error(fmt::format("fail reading config dir: {}: nested deeper than {} levels", path,
                            kMaxConfigDirDepth));
  }
  std::vector<std::filesystem::directory_entry> entries;
  try {
    for (const auto& e : std::filesystem::directory_iterator(path)) entries.push_back(e);
  } catch (const std::exception& e) {
    throw Error(fmt::format("fail reading config dir: {}: {}", path, e.what()));
  }
  // Directory iteration has no guaranteed order, yet the order decides both the default priorities
  // and which of two equal keys wins. Sorting by name makes the result repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  logDebugf("load config from dir: {}", path);
  Queries out;
  size_t total = 0;
  int loaded = 0;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::error_code ec;
    // With an error code this yields false instead of throwing. A dangling link named `x.yaml`
    // therefore goes on to LoadPath, which reports it, and the loop continues.
    bool is_dir = e.is_directory(ec);
    bool yaml = name.ends_with(".yaml") || name.ends_with(".yml");
    // Directories are entered whatever their name; the suffix test is case-sensitive and applies
    // to the rest.
    if (!is_dir && !yaml) continue;
    Queries part;
    try {
      part = LoadPath(e.path().string(), depth + 1);
    } catch (const std::exception& err) {
      logWarnf("skip config {} due to error: {}", e.path().string(), err.what());
      continue;
    }
    for (auto& [key, q] : part) {
      // Zero stands for "not set". Definitions from a subdirectory were numbered by the inner call
      // already, so this leaves them alone, and numbers may repeat between directories.
      if (q->priority == 0) {
        auto copy = std::make_shared<Query>(*q);
        // `loaded` counts entries that succeeded earlier in this directory, so the first gives 101
        // and the second 102; a skipped file leaves no gap. Definitions of one file share the
        // number.
        copy->priority = 101 + loaded;
        q = std::move(copy);
      }
      // A key met again replaces the definition from the earlier entry. `total` still counts both,
      // which is why the final log line can say 3 of 4.
      out[key] = q;
    }
    total += part.size();
    ++loaded;
  }
  logDebugf("load {} of {} queries from {} config files", out.size(), total, loaded);
  return out;
}

Queries LoadPath(const std::string& path, int depth) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Both conditions are tested because a missing path can show up as the file type, and the fixed
  // text covers the case where no error code was set.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    throw Error(fmt::format("invalid config path: {}: {}", path,
                            ec ? ec.message() : "no such file or directory"));
  }
  if (std::filesystem::is_directory(status)) return LoadDir(path, depth);
  // Special files such as a FIFO also come here; the bounded reader refuses them.
  return LoadFile(path);
}

}  // namespace

// Built on first use and kept until the program ends, so the reference stays valid for callers.
const std::map<std::string, bool, std::less<>>& ColumnUsage() {
  static const std::map<std::string, bool, std::less<>> usage = {
      {"DISCARD", false}, {"LABEL", false}, {"COUNTER", true}, {"GAUGE", true}, {"HISTOGRAM", true},
  };
  return usage;
}

// A description without a column prints empty usage and text instead of dereferencing null.
std::string MetricDesc::String() const {
  return fmt::format("{} {:<8} {}", name, column ? column->usage : "", column ? column->desc : "");
}

// HISTOGRAM, like other words outside the two cases, ends up untyped.
platform::prom::MetricType Column::PrometheusValueType() const {
  std::string u = AsciiUpper(usage);
  if (u == "GAUGE") return platform::prom::MetricType::kGauge;
  if (u == "COUNTER") return platform::prom::MetricType::kCounter;
  return platform::prom::MetricType::kUntyped;
}

std::string Column::String() const { return fmt::format("{:<8} {:<20} {}", usage, name, desc); }

// The doubled braces in the format are literal ones: prefix `q`, rename `r` and labels a, b give
// `q_r{a,b}`. The result points at this very column, so call it on a column stored in a definition
// that outlives the result, not on a temporary copy.
MetricDesc Column::MetricDescOf(std::string_view prefix,
                                const std::vector<std::string>& labels) const {
  MetricDesc d;
  d.name = fmt::format("{}_{}{{{}}}", prefix, ExposedName(), fmt::join(labels, ","));
  d.labels = labels;
  d.column = this;
  return d;
}

// The pointer leads into this object's `metrics` and is good until that vector changes or the
// Query is destroyed.
const Column* Query::FindColumn(std::string_view name) const {
  auto it = column_at.find(name);
  if (it == column_at.end()) return nullptr;
  return &metrics[it->second.first][it->second.second].second;
}

bool Query::HasTag(std::string_view tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Returns copies in document order. If two columns share a name, the name is listed twice and the
// winning column appears twice.
std::vector<Column> Query::ColumnList() const {
  std::vector<Column> out;
  out.reserve(column_names.size());
  for (const auto& n : column_names) {
    if (const Column* c = FindColumn(n)) out.push_back(*c);
  }
  return out;
}

// Gives the exposed names, so `relname` with `rename: rel` yields `rel`. A name that cannot be
// found stands for itself, which keeps the list as long as `label_names`.
std::vector<std::string> Query::LabelList() const {
  std::vector<std::string> out;
  out.reserve(label_names.size());
  for (const auto& n : label_names) {
    const Column* c = FindColumn(n);
    out.push_back(c != nullptr ? c->ExposedName() : n);
  }
  return out;
}

// The results point into this Query and must not outlive it. Metrics of one definition share the
// full label list.
std::vector<MetricDesc> Query::MetricList() const {
  std::vector<MetricDesc> out;
  auto labels = LabelList();
  for (const auto& n : metric_names) {
    if (const Column* c = FindColumn(n)) out.push_back(c->MetricDescOf(name, labels));
  }
  return out;
}

// Converts seconds to whole nanoseconds, cutting off any remainder: 0.5 becomes 500000000.
Duration Query::TimeoutDuration() const { return Duration(static_cast<int64_t>(timeout * 1e9)); }

// Writes a form that ParseConfig can read back. The top-level key is `branch`, which ParseConfig
// leaves empty, so set it first for definitions that did not come from a file.
std::string Query::MarshalYAML() const {
  std::string out = fmt::format("{}:\n", YamlQuote(branch));
  auto put = [&](std::string_view key, const std::string& value, bool always = false) {
    if (!always && value.empty()) return;
    out += fmt::format("  {}: {}\n", key, YamlQuote(value));
  };
  // Zero is the default when reading, so leaving it out loses nothing for ParseConfig.
  auto num = [&](std::string_view key, double value) {
    if (value != 0) out += fmt::format("  {}: {}\n", key, value);
  };
  put("name", name);
  put("desc", desc);
  put("query", sql, true);
  if (!predicate_queries.empty()) {
    out += "  predicate_queries:\n";
    for (const auto& p : predicate_queries) {
      out += "    -";
      // Whichever key comes first must sit right behind the dash; later keys are indented by six
      // spaces to line up with it. Without a name, `predicate_query` takes that first place.
      std::string lead = " ";
      if (!p.name.empty()) {
        out += fmt::format(" name: {}\n", YamlQuote(p.name));
        lead = "      ";
      }
      out += fmt::format("{}predicate_query: {}\n", lead, YamlQuote(p.sql));
      if (p.ttl != 0) out += fmt::format("      ttl: {}\n", p.ttl);
    }
  }
  if (!tags.empty()) {
    out += "  tags:\n";
    for (const auto& t : tags) out += fmt::format("    - {}\n", YamlQuote(t));
  }
  num("ttl", ttl);
  num("timeout", timeout);
  num("priority", priority);
  num("min_version", min_version);
  num("max_version", max_version);
  if (fatal) out += "  fatal: true\n";
  if (skip) out += "  skip: true\n";
  out += "  metrics:";
  out += metrics.empty() ? " []\n" : "\n";
  for (const auto& entry : metrics) {
    out += "    -";
    // An empty entry is written as a map, since a bare dash would read back as null and be dropped
    // by AddMetrics.
    out += entry.empty() ? " {}\n" : "\n";
    for (const auto& [key, c] : entry) {
      out += fmt::format("      {}:\n", YamlQuote(key));
      out += fmt::format("        name: {}\n", YamlQuote(c.name));
      if (!c.usage.empty()) out += fmt::format("        usage: {}\n", YamlQuote(c.usage));
      if (!c.rename.empty()) out += fmt::format("        rename: {}\n", YamlQuote(c.rename));
      if (!c.bucket.empty())
        out += fmt::format("        bucket: [{}]\n", fmt::join(c.bucket, ", "));
      if (!c.scale.empty()) out += fmt::format("        scale: {}\n", YamlQuote(c.scale));
      if (!c.default_value.empty()) {
        out += fmt::format("        default: {}\n", YamlQuote(c.default_value));
      }
      if (!c.desc.empty()) out += fmt::format("        description: {}\n", YamlQuote(c.desc));
    }
  }
  return out;
}

std::string Query::Explain() const {
  std::string out;
  out += "# SYNOPSIS\n";
  // The branch is shown only when it adds something: name `a` with branch `b` gives `a.b_*`, while
  // equal or empty branches give `a_*`.
  out += fmt::format("#    {}{}_*\n", name, branch != name && !branch.empty() ? "." + branch : "");
  out += "# DESCRIPTION\n";
  out += fmt::format("#    {}\n", desc.empty() ? "N/A" : desc);
  out += "# OPTIONS\n";
  out += fmt::format("#    Tags       {}\n", JoinTags(tags));
  out += fmt::format("#    TTL        {}\n", FormatSeconds(ttl));
  out += fmt::format("#    Priority   {}\n", priority);
  out += fmt::format("#    Timeout    {}\n", FormatDuration(TimeoutDuration()));
  out += fmt::format("#    Fatal      {}\n", fatal);
  out += fmt::format("#    Version    {}\n", VersionRange(*this));
  out += fmt::format("#    Source     {}\n", path);
  out += "# METRICS\n";
  for (const auto& c : ColumnList()) {
    out += fmt::format("#    {} ({})\n", c.name, c.usage);
    out += fmt::format("#       {}\n", c.desc.empty() ? "N/A" : c.desc);
  }
  out += "#\n";
  out += MarshalYAML();
  return out;
}

std::string Query::HTML() const {
  std::string out;
  out += "<div style=\"border-style: solid; padding-left: 20px; margin-bottom: 10px\">\n";
  out += fmt::format("<h2>{}</h2>\n<p>{}</p>\n", HtmlEscape(name), HtmlEscape(desc));
  if (!predicate_queries.empty()) {
    out += "<h4>Predicate queries</h4>\n<table style=\"border-style: dotted\">\n";
    out += "<tr><th>Name</th><th>SQL</th><th>Cache TTL</th></tr>\n";
    for (const auto& p : predicate_queries) {
      // The fallback for a zero TTL is markup itself, so this cell is not passed through
      // HtmlEscape.
      out += fmt::format("<tr><td>{}</td><td><code>{}</code></td><td>{}</td></tr>\n",
                         HtmlEscape(p.name), HtmlEscape(p.sql),
                         p.ttl != 0 ? FormatSeconds(p.ttl) + "s" : "<i>not cached</i>");
    }
    out += "</table>\n";
  }
  out += fmt::format("<h4>Query</h4>\n<pre><code>{}</code></pre>\n", HtmlEscape(sql));
  out += "<h4>Attribution</h4>\n<table style=\"border-style: dotted\">\n";
  // Escapes the value but not the label, so labels must remain literals from this function.
  auto row = [&](std::string_view k, const std::string& v) {
    out += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", k, HtmlEscape(v));
  };
  row("Branch", branch);
  row("TTL", FormatSeconds(ttl));
  row("Priority", std::to_string(priority));
  row("Timeout", FormatDuration(TimeoutDuration()));
  row("Fatal", fatal ? "true" : "false");
  row("Version", VersionRange(*this));
  row("Tags", JoinTags(tags));
  row("Source", path);
  out += "</table>\n";
  out += "<h4>Columns</h4>\n<table style=\"border-style: dotted\">\n";
  out +=
      "<tr><th>Name</th><th>Usage</th><th>Rename</th><th>Bucket</th><th>Scale</th>"
      "<th>Default</th><th>Description</th></tr>\n";
  for (const auto& c : ColumnList()) {
    out += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        HtmlEscape(c.name), HtmlEscape(c.usage), HtmlEscape(c.rename),
        c.bucket.empty() ? "" : fmt::format("[{}]", fmt::join(c.bucket, " ")), HtmlEscape(c.scale),
        HtmlEscape(c.default_value), HtmlEscape(c.desc));
  }
  out += "</table>\n";
  out += "<h4>Metrics</h4>\n<table style=\"border-style: dotted\">\n";
  out += "<tr><th>Name</th><th>Usage</th><th>Desc</th></tr>\n";
  // MetricList sets `column` on what it returns, so the dereference below needs no null check.
  for (const auto& m : MetricList()) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", HtmlEscape(m.name),
                       HtmlEscape(m.column->usage), HtmlEscape(m.column->desc));
  }
  out += "</table>\n</div>\n";
  return out;
}

// Builds the set definition by definition; one bad definition throws and no partial set is
// returned.
Queries ParseConfig(std::string_view text) {
  json::Json doc;
  try {
    doc = YamlToJson(text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("malformed config: {}", e.what()));
  }
  Queries out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) throw Error("malformed config: expected a map of query definitions");
  for (const auto& [key, value] : doc.items()) {
    auto q = std::make_shared<Query>();
    try {
      // A key with nothing under it is accepted and becomes a definition with default values,
      // named after the key.
      if (!value.is_null()) {
        if (!value.is_object()) throw Error("expected a map");
        QueryYaml y;
        json::DecodeInto(value, y, kLenient);
        q->name = std::move(y.name);
        q->desc = std::move(y.desc);
        q->sql = std::move(y.sql);
        q->predicate_queries = std::move(y.predicate_queries);
        q->tags = std::move(y.tags);
        q->ttl = y.ttl;
        q->timeout = y.timeout;
        q->priority = y.priority;
        q->min_version = y.min_version;
        q->max_version = y.max_version;
        q->fatal = y.fatal;
        q->skip = y.skip;
        if (value.contains("metrics")) AddMetrics(value["metrics"], *q);
      }
    } catch (const UsageError&) {
      // Has to precede the general handler, which would otherwise catch this derived type and
      // prefix its message.
      throw;
    } catch (const std::exception& e) {
      throw Error(fmt::format("malformed config: {}: {}", key, e.what()));
    }
    if (q->name.empty()) q->name = key;
    // A definition without a name would export metrics named by the prefix
    // alone.
    if (q->name.empty()) throw Error("malformed config: a query definition without a name");
    // From here on the definition is reachable only through a pointer to const.
    out[key] = std::move(q);
  }
  return out;
}

Queries LoadConfig(const std::string& path) { return LoadPath(path, 0); }

}  // namespace sentrel::metrics::sqlexporter
