/*
 * Checks the parser, the renderers and the file loader against small YAML documents. Parser tests
 * pass text straight to ParseConfig, while loader tests write files into a temporary directory and
 * compare the resulting sets. Where a failure is meant to be skipped and not thrown, a LogRecorder
 * created before the load shows the warning. Several tests pin exact error texts, so rewording a
 * message in the loader means changing them too.
 */
#include "metrics/sqlexporter/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/metrics/log_recorder.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Covers the five usages, a rename, a replaced name and numeric values for text fields. `y` is
// missing from the SQL, which does not matter because parsing never compares columns with the
// query.
constexpr const char* kSample = R"(
pg_table:
  desc: table statistics
  query: SELECT datname, relname, seq_scan, n_live_tup, x FROM t
  ttl: 10
  tags: [cluster, "extension:pg_stat_statements"]
  metrics:
    - datname: {usage: LABEL}
    - relname: {usage: LABEL, rename: rel}
    - seq_scan: {usage: COUNTER, description: sequential scans}
    - n_live_tup: {name: live, usage: GAUGE, scale: 0.5, default: 0}
    - x: {usage: HISTOGRAM, bucket: [1, 2.5]}
    - y: {usage: DISCARD}
anon:
  query: SELECT 1 AS one
  metrics:
    - one: {usage: GAUGE}
)";

// Both columns are called `v`, so the index ends at entry 1, place 0, while the name lists keep
// both mentions.
TEST(ParseConfig, ALaterColumnOfTheSameNameWins) {
  Queries qs = ParseConfig(R"(
q:
  query: SELECT 1 AS v
  metrics:
    - a: {name: v, usage: GAUGE, description: first}
    - b: {name: v, usage: COUNTER, description: second}
)");
  // A copy (as the file loader makes) finds its own columns.
  Query q = *qs.at("q");
  // Drops the original, so a lookup that still led into it could not pass the address check below.
  qs.clear();
  ASSERT_NE(q.FindColumn("v"), nullptr);
  EXPECT_EQ(q.FindColumn("v")->desc, "second");
  EXPECT_EQ(q.FindColumn("v"), &q.metrics[1][0].second);
  EXPECT_THAT(q.metric_names, ElementsAre("v", "v"));
  // Two metrics are listed, yet both resolve to the winning column, hence COUNTER even for the
  // first.
  ASSERT_EQ(q.MetricList().size(), 2u);
  EXPECT_EQ(q.MetricList()[0].column->usage, "COUNTER");
}

// Reads the sample without a file, so `branch` and `path` stay empty and the names come from the
// keys.
TEST(ParseConfig, DefaultsAndNameLists) {
  Queries qs = ParseConfig(kSample);
  ASSERT_EQ(qs.size(), 2u);
  const Query& t = *qs.at("pg_table");
  EXPECT_EQ(t.name, "pg_table");  // from the key
  EXPECT_EQ(t.desc, "table statistics");
  EXPECT_EQ(t.ttl, 10);
  EXPECT_EQ(t.timeout, 0);  // ParseConfig leaves the time limit as written
  EXPECT_EQ(t.priority, 0);
  EXPECT_TRUE(t.branch.empty());
  EXPECT_TRUE(t.path.empty());
  EXPECT_THAT(t.tags, ElementsAre("cluster", "extension:pg_stat_statements"));
  // The name lists follow the order of the metrics list; HISTOGRAM and
  // DISCARD columns are listed only among all columns.
  EXPECT_THAT(t.column_names, ElementsAre("datname", "relname", "seq_scan", "live", "x", "y"));
  EXPECT_THAT(t.label_names, ElementsAre("datname", "relname"));
  EXPECT_THAT(t.metric_names, ElementsAre("seq_scan", "live"));
  EXPECT_THAT(t.LabelList(), ElementsAre("datname", "rel"));
  ASSERT_NE(t.FindColumn("live"), nullptr);  // a column's name replaces its key
  EXPECT_EQ(t.FindColumn("n_live_tup"), nullptr);
  const Column& live = *t.FindColumn("live");
  EXPECT_EQ(live.scale, "0.5");  // numbers kept as their text
  EXPECT_EQ(live.default_value, "0");
  EXPECT_EQ(live.PrometheusValueType(), platform::prom::MetricType::kGauge);
  ASSERT_NE(t.FindColumn("seq_scan"), nullptr);
  EXPECT_EQ(t.FindColumn("seq_scan")->PrometheusValueType(), platform::prom::MetricType::kCounter);
  ASSERT_NE(t.FindColumn("x"), nullptr);
  EXPECT_THAT(t.FindColumn("x")->bucket, ElementsAre(1, 2.5));
  auto metrics = t.MetricList();
  ASSERT_EQ(metrics.size(), 2u);
  // The label shows its rename `rel`, whereas the `label_names` list above keeps `relname`.
  EXPECT_EQ(metrics[0].name, "pg_table_seq_scan{datname,rel}");
  EXPECT_EQ(qs.at("anon")->name, "anon");
}

// Usage errors must arrive without the "malformed config" prefix. The cases are a lower-case word,
// a body without usage, a column with no body, and a bad definition after a good one, which
// rejects the whole document.
TEST(ParseConfig, RejectsUsages) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"q:\n  metrics:\n    - c: {usage: gauge}\n", "column c have unsupported usage: gauge"},
      {"q:\n  metrics:\n    - c: {description: no usage}\n", "column c have unsupported usage: "},
      {"q:\n  metrics:\n    - c:\n", "column c have unsupported usage: "},
      {"ok:\n  metrics:\n    - a: {usage: GAUGE}\nbad:\n  metrics:\n    - b: {usage: Label}\n",
       "column b have unsupported usage: Label"},
  };
  for (const auto& c : cases) {
    try {
      ParseConfig(c.yaml);
      ADD_FAILURE() << c.yaml << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.yaml;
    }
  }
}

TEST(ParseConfig, MalformedDocuments) {
  // In order: broken syntax, a list at the top, text for a number, a scalar as definition, and
  // three definitions whose key and name are both empty.
  for (const char* yaml : {"q: [unclosed", "- a\n- b\n", "q:\n  ttl: soon\n", "q: 3\n",
                           "{\"\": {sql: select 1}}", "\"\":\n", "\"\": {name: \"\"}\n"}) {
    try {
      ParseConfig(yaml);
      ADD_FAILURE() << yaml << " was accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("malformed config: ")) << yaml;
    }
  }
  // An empty document is an empty set.
  EXPECT_TRUE(ParseConfig("").empty());
}

TEST(ParseConfig, LimitsOfTheReader) {
  // A document of nested aliases that would expand into a huge tree.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each round adds a list of ten references to the previous one. With `a` holding 10 items, `b`
  // stands for 100 and `j` for 10^10, from a text of a few hundred bytes.
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev,
                        prev, prev, prev, prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  try {
    ParseConfig(bomb);
    ADD_FAILURE() << "alias expansion accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("malformed config: "));
  }
}

// Follows one definition through the text, YAML and HTML forms, including a round trip through
// ParseConfig.
TEST(Query, Descriptions) {
  Column c{.name = "c", .usage = "GAUGE", .rename = "r", .desc = "help"};
  EXPECT_EQ(c.MetricDescOf("q", {"a", "b"}).name, "q_r{a,b}");
  EXPECT_EQ(c.String(), "GAUGE    c                    help");
  // Takes a copy because the set hands out const definitions and the fields below are changed.
  Query q = *ParseConfig(kSample).at("pg_table");
  // ParseConfig leaves this empty, and MarshalYAML uses it as the top-level key that the lookup
  // after the round trip expects.
  q.branch = "pg_table";
  q.min_version = 140000;
  std::string explain = q.Explain();
  for (const char* part : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "METRICS", "140000 ~ higher",
                           "seq_scan (COUNTER)", "sequential scans", "query:"}) {
    EXPECT_THAT(explain, HasSubstr(part));
  }
  std::string yaml = q.MarshalYAML();
  // What MarshalYAML writes reads back as the same definition.
  Queries again = ParseConfig(yaml);
  ASSERT_EQ(again.count("pg_table"), 1u);
  EXPECT_EQ(again.at("pg_table")->column_names, q.column_names);
  EXPECT_EQ(again.at("pg_table")->sql, q.sql);
  EXPECT_EQ(again.at("pg_table")->tags, q.tags);
  EXPECT_EQ(again.at("pg_table")->min_version, 140000);
  std::string html = q.HTML();
  EXPECT_THAT(html, HasSubstr("<h4>Columns</h4>"));
  EXPECT_THAT(html, HasSubstr("pg_table_seq_scan{datname,rel}"));
  // The tag may appear in escaped form only, so its raw spelling must be absent from the page.
  q.sql = "SELECT '<script>'";
  EXPECT_THAT(q.HTML(), Not(HasSubstr("<script>")));
  EXPECT_EQ(q.TimeoutDuration(), Duration(0));
  q.timeout = 0.5;
  EXPECT_EQ(q.TimeoutDuration(), std::chrono::milliseconds(500));
}

// Entries are visited as a.yml, b.txt, bad.yaml, c, fifo.yaml. Three of them are dropped, and the
// priorities show that those leave no gap in the numbering.
TEST(LoadConfig, Directory) {
  testing::TempDir dir;
  // Has to exist before LoadConfig runs, since the warnings are checked afterwards.
  LogRecorder log;
  dir.Write("a.yml",
            "qa:\n  query: SELECT 1\n  metrics:\n    - x: {usage: GAUGE}\n"
            "qa_pri:\n  priority: 7\n  timeout: -1\n");
  dir.Write("b.txt", "qb:\n  query: SELECT 1\n");
  dir.Write("bad.yaml", "qz:\n  metrics:\n    - x: {usage: nope}\n");
  std::filesystem::create_directory(dir.path() / "c");
  dir.Write("c/one.yaml", "qc1:\n  query: SELECT 1\n  timeout: 0\n");
  dir.Write("c/two.yaml", "qc2:\n  query: SELECT 2\n  timeout: 2\n");
  // Skipped like any file that cannot be read, instead of holding the load.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.yaml").c_str(), 0600), 0);

  Queries qs = LoadConfig(dir.str());
  // Counts qa, qa_pri, qc1 and qc2.
  EXPECT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs.count("qb"), 0u);  // not a YAML file
  EXPECT_EQ(qs.count("qz"), 0u);  // skipped with a warning
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "skip config "));
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "bad.yaml due to error: column x have unsupported usage"));
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "fifo.yaml: is a FIFO, not a regular file"));
  // a.yml is the first loaded entry, c the second (bad.yaml failed and does
  // not count); inside c, one.yaml and two.yaml got 101 and 102 already.
  EXPECT_EQ(qs.at("qa")->priority, 101);
  EXPECT_EQ(qs.at("qa_pri")->priority, 7);
  EXPECT_EQ(qs.at("qc1")->priority, 101);
  // Numbered inside `c`, where two.yaml is the second entry; the outer directory keeps a priority
  // that is already set.
  EXPECT_EQ(qs.at("qc2")->priority, 102);
  EXPECT_EQ(qs.at("qa")->path, "a.yml");
  EXPECT_EQ(qs.at("qa")->branch, "qa");
  // The base name alone, without the subdirectory.
  EXPECT_EQ(qs.at("qc1")->path, "one.yaml");
}

// The same text goes through both loaders. Only the file loader normalises: absent and 0 become
// 0.1 s, -1 becomes 0 (no limit), and 2 stays as it is.
TEST(LoadConfig, TimeoutsOfTheTwoLoaders) {
  testing::TempDir dir;
  const std::string yaml =
      "none:\n  query: SELECT 1\nzero:\n  timeout: 0\nneg:\n  timeout: -1\nset:\n  timeout: 2\n";
  auto file = dir.Write("q.yaml", yaml).string();
  Queries from_file = LoadConfig(file);
  Queries parsed = ParseConfig(yaml);
  struct Case {
    const char* key;
    double file, parsed;
  } cases[] = {{"none", 0.1, 0}, {"zero", 0.1, 0}, {"neg", 0, -1}, {"set", 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(from_file.at(c.key)->timeout, c.file) << c.key;
    EXPECT_EQ(parsed.at(c.key)->timeout, c.parsed) << c.key;
  }
}

// A path given directly must fail loudly, unlike an entry met while walking a directory.
TEST(LoadConfig, Failures) {
  testing::TempDir dir;
  EXPECT_THROW(
      {
        try {
          LoadConfig((dir.path() / "missing").string());
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("invalid config path: "));
          // Thrown again so that EXPECT_THROW sees it after the message was checked.
          throw;
        }
      },
      Error);
  // A single file's parse error is returned unchanged.
  auto bad = dir.Write("bad.yml", "q:\n  metrics:\n    - x: {usage: lower}\n").string();
  try {
    LoadConfig(bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "column x have unsupported usage: lower");
  }
  // Directories nested beyond the limit end the descent with a warning.
  std::filesystem::path deep = dir.path() / "deep";
  // Makes 18 levels below `deep`, two more than the limit, with the only definition in the last
  // one.
  for (int i = 0; i < kMaxConfigDirDepth + 2; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "q.yaml") << "q:\n  query: SELECT 1\n";
  LogRecorder log;
  // The outer call returns normally: the directory just above the limit catches the error and logs
  // it, and the levels above merge empty sets.
  EXPECT_TRUE(LoadConfig((dir.path() / "deep").string()).empty());
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "nested deeper than 16 levels"));
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
