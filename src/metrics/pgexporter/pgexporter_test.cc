#include "metrics/pgexporter/pgexporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/deadline_timer.h"
#include "metrics/pgexporter/embedded.h"
#include "metrics/sqlexporter/query.h"
#include "metrics/sqlexporter/server.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::pgexporter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Embedded(std::string_view path) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.path == path) return std::string(f.data());
  }
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

TEST(EmbeddedConfigTest, BothFilesParseIntoTheirCollectors) {
  auto standard = metrics::sqlexporter::ParseConfig(Embedded(kExporterConfigPath));
  EXPECT_EQ(standard.size(), 61u);
  auto analytics = metrics::sqlexporter::ParseConfig(Embedded(kAnalyticsTablesConfigPath));
  EXPECT_EQ(analytics.size(), 3u);
  EXPECT_EQ(standard.at("tqs_pg_stat_bgwriter")->max_version, 170000);
  EXPECT_TRUE(standard.at("tqs_wal_receiver")->skip);
  EXPECT_EQ(analytics.at("table_statistics_frov")->timeout, 530);
}

TEST(EmbeddedConfigTest, VersionGatesPlanBy13_15And17) {
  auto standard = metrics::sqlexporter::ParseConfig(Embedded(kExporterConfigPath));
  const std::vector<std::string> gated = {
      "tqs_pg_stat_bgwriter", "tqs_pg_stat_bgwriter_17", "tqs_pg_stat_checkpointer",
      "tqs_pg_stat_database_session", "tqs_omra_rep_slot_stats"};
  struct Case {
    int version;
    std::vector<bool> ok;  // by `gated`
  };
  const Case cases[] = {
      {130000, {true, false, false, false, false}},
      {150000, {true, false, false, true, true}},
      {170000, {false, true, true, true, true}},
  };
  for (const auto& c : cases) {
    metrics::sqlexporter::ServerFacts facts;
    facts.version = c.version;
    facts.database = "omradb";
    for (size_t i = 0; i < gated.size(); ++i) {
      auto got = metrics::sqlexporter::CheckCompatible(*standard.at(gated[i]), facts);
      EXPECT_EQ(got.ok, c.ok[i]) << gated[i] << " at " << c.version << ": " << got.reason;
    }
  }
}

// Changes the working directory for one test.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(ReadConfigTest, EmbeddedNamesWinAndOtherPathsComeFromDisk) {
  testing::TempDir dir("pgexporter");
  std::filesystem::create_directory(dir.path() / "embed");
  dir.Write("embed/exporter_config.yaml", "on disk\n");
  auto absolute = dir.Write("mine.yaml", "mine\n");
  InDirectory in(dir.path());
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nullopt: an error containing `error`
    std::string error;
  };
  const Case cases[] = {
      {"embed/exporter_config.yaml", Embedded(kExporterConfigPath), ""},
      {"embed/analytics_tables_config.yaml", Embedded(kAnalyticsTablesConfigPath), ""},
      {absolute.string(), "mine\n", ""},
      {"mine.yaml", "mine\n", ""},
      {(dir.path() / "embed/exporter_config.yaml").string(), "on disk\n", ""},
      {"embed", std::nullopt, "read embed: is a directory"},
      {"absent.yaml", std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.content) {
      EXPECT_EQ(ReadConfig(c.path), *c.content);
    } else {
      try {
        ReadConfig(c.path);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
  }
}

TEST(ProcessConfigTemplateTest, FillsTheDatabasePlaceholder) {
  struct Case {
    std::string config, database, want;
  };
  const Case cases[] = {
      {"tags: [dbname:{{.DatabaseName}}]", "app", "tags: [dbname:app]"},
      {"tags: [dbname:{{.DatabaseName}}]", "", "tags: [dbname:omradb]"},
      {"a: dbname:{{.DatabaseName}}\nb: dbname:{{.DatabaseName}}\n", "x",
       "a: dbname:x\nb: dbname:x\n"},
      {"dbname: {{.DatabaseName}} {{.DatabaseName}}", "x",
       "dbname: {{.DatabaseName}} {{.DatabaseName}}"},
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessConfigTemplate(c.config, c.database), c.want);
  for (const auto& f : EmbeddedFiles()) EXPECT_EQ(ProcessConfigTemplate(f.data(), "app"), f.data());
}

TEST(DefinitionsTest, ExportersOfOneParsedSetShareItsDefinitions) {
  const std::string config = Embedded(kExporterConfigPath);
  metrics::sqlexporter::Queries defs = DefinitionsWithDatabase(config, "app");
  ASSERT_FALSE(defs.empty());
  auto build = [&](NewResult r) {
    auto e = std::dynamic_pointer_cast<metrics::sqlexporter::Exporter>(r.collector);
    EXPECT_TRUE(e);
    return e;
  };
  const std::string dsn = "postgres://127.0.0.1:1/x";
  auto a = build(NewWithDefinitions(Context::Background(), dsn, defs,
                                    {metrics::sqlexporter::WithFailFast(true)}));
  auto b = build(NewWithDefinitions(Context::Background(), dsn, defs,
                                    {metrics::sqlexporter::WithFailFast(true)}));
  auto from_text = build(NewWithDatabase(Context::Background(), dsn, config, "app",
                                         {metrics::sqlexporter::WithFailFast(true)}));
  ASSERT_TRUE(a && b && from_text);
  ASSERT_EQ(a->queries().size(), from_text->queries().size());
  for (const auto& [key, q] : from_text->queries()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(a->queries().contains(key));
    EXPECT_EQ(a->queries().at(key).get(), b->queries().at(key).get());  // one copy
    EXPECT_EQ(a->queries().at(key)->MarshalYAML(), q->MarshalYAML());
  }
  a->Close();
  b->Close();
  from_text->Close();

  try {
    DefinitionsWithDatabase("q:\n  metrics:\n    - c: {usage: gauge}\n", "app");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "fail parsing config file: column c have unsupported usage: gauge");
  }
}

TEST(LoggerAdapterTest, RecordsBecomeDebugEventsWithTheirFields) {
  testing::LogCapture logs;
  pgExporterLoggerAdapter{}.Handle(Record{metrics::sqlexporter::LogLevel::kError,
                                          "query failed",
                                          {{"query", "tqs_backends"}, {"n", "3"}}});
  metrics::sqlexporter::logErrorf("package record {}", 7);  // through the installed package logger
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["level"], "debug");
  EXPECT_EQ(entries[0]["msg"], "query failed");
  EXPECT_EQ(entries[0]["query"], "tqs_backends");
  EXPECT_EQ(entries[0]["n"], "3");
  EXPECT_EQ(entries[1]["level"], "debug");
  EXPECT_EQ(entries[1]["msg"], "package record 7");
}

// Swaps the probe for one test.
class ProbeSwap {
 public:
  explicit ProbeSwap(ProbeConnector probe) : saved_(probeConnector) {
    probeConnector = std::move(probe);
  }
  ~ProbeSwap() { probeConnector = saved_; }

 private:
  ProbeConnector saved_;
};

std::exception_ptr Refused() {
  return std::make_exception_ptr(Error("password authentication failed"));
}

TEST(SelectExporterUserTest, UnparsableDsnIsKeptWithoutAProbe) {
  int probes = 0;
  ProbeSwap swap([&](const Context&, const db::ConnConfig&) {
    ++probes;
    return std::exception_ptr{};
  });
  const std::string dsn = "host=h nonsense=1 password=secret";
  EXPECT_EQ(SelectExporterUser(Context::Background(), dsn), dsn);
  EXPECT_EQ(probes, 0);
}

TEST(SelectExporterUserTest, CandidatesAreTriedInOrderWithoutPassword) {
  struct Case {
    bool first_ok, second_ok;
    std::vector<std::string> tried;
    std::string want;
  };
  const std::string base = "postgres://app:secret@db.example:5433/shop?sslmode=require";
  const Case cases[] = {
      {true,
       true,
       {"tqs_metrics_exporter"},
       "postgresql://tqs_metrics_exporter@db.example:5433/shop?sslmode=require"
       "&application_name=tqs_metrics_exporter"},
      {false,
       true,
       {"tqs_metrics_exporter", "cnpg_metrics_exporter"},
       "postgresql://cnpg_metrics_exporter@db.example:5433/shop?sslmode=require"
       "&application_name=cnpg_metrics_exporter"},
      {false, false, {"tqs_metrics_exporter", "cnpg_metrics_exporter"}, base},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    ProbeSwap swap([&](const Context&, const db::ConnConfig& config) {
      tried.push_back(config.user);
      EXPECT_EQ(config.password, "");
      EXPECT_EQ(config.application_name, config.user);
      EXPECT_EQ(config.database, "shop");
      bool ok = config.user == "tqs_metrics_exporter" ? c.first_ok : c.second_ok;
      return ok ? std::exception_ptr{} : Refused();
    });
    EXPECT_EQ(SelectExporterUser(Context::Background(), base), c.want);
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(SelectExporterUserTest, AHangingProbeIsAbandonedAtItsDeadline) {
  testing::FakeClock clock;
  clock.set_auto_advance(true);  // the timer's sleep jumps to the deadline
  DeadlineTimer timer(clock);
  auto ctx = WithDeadlineTimer(Context::Background(), timer);
  const TimePoint start = clock.Now();
  std::optional<Duration> first_budget;
  std::vector<std::string> tried;
  ProbeSwap swap([&](const Context& probe_ctx, const db::ConnConfig& config) -> std::exception_ptr {
    tried.push_back(config.user);
    if (config.user != "tqs_metrics_exporter") return nullptr;
    first_budget = *probe_ctx.Deadline() - start;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    WaitUntil(probe_ctx, cv, lock, [] { return false; });  // hangs until the deadline
    try {
      probe_ctx.ThrowIfDone();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  });
  testing::LogCapture logs;
  std::string got = SelectExporterUser(ctx, "postgres://app:secret@db.example/shop");
  EXPECT_EQ(got,
            "postgresql://cnpg_metrics_exporter@db.example/shop?sslmode=prefer"
            "&application_name=cnpg_metrics_exporter");
  ASSERT_TRUE(first_budget.has_value());
  EXPECT_EQ(*first_budget, kProbeTimeout);
  EXPECT_EQ(tried, (std::vector<std::string>{"tqs_metrics_exporter", "cnpg_metrics_exporter"}));
  EXPECT_EQ(logs.Values("pgexporter: metrics-exporter probe context ended, trying next candidate",
                        "role"),
            std::vector<std::string>{"tqs_metrics_exporter"});
  EXPECT_THAT(logs.Text(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace sentrel::metrics::pgexporter
