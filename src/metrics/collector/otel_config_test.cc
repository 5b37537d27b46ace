/*
 * Checks the collector's configuration at two depths. The table test renders settings and options
 * to YAML and reads the text back, without building a collector, so it can also look at
 * configurations that validation would refuse. The later tests build collectors, inspect the file
 * they write, and use `DryRun` or `CheckOTELConfig` to see what is accepted. Between them they pin
 * the generated ids, the escaping of values, the handling of secrets and the lifetime of the file.
 */
#include "metrics/collector/otel_config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/yaml.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The checksum in decimal, as it appears in receiver ids. The tests compute it from the plain
// input, so a change in what the code feeds into the id, or in how it prints the number, shows up
// as a different key.
std::string Crc(std::string_view s) {
  return std::to_string(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Takes the same steps as building a collector, in the same order: agent settings, then options
// one by one, then encoding. Nothing is validated and no "${env:...}" is resolved, so references
// are seen as written, and "$" in other values is still doubled.
json::Json Generate(const config::AgentConfiguration& cfg,
                    const std::vector<OTELConfOption>& options = {}) {
  OTELConfig c = AgentOTELConfig(cfg);
  for (const auto& o : options) o(c);
  return YamlToJson(EncodeOTELConfig(c));
}

// Anything but an array gives an empty vector, so `ElementsAre()` accepts an empty list and a null
// alike. An element that is not a string makes `get` throw.
std::vector<std::string> List(const json::Json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) out.push_back(v.get<std::string>());
  }
  return out;
}

// Each case edits a fresh agent configuration, adds its options and checks the parsed YAML. An
// `ASSERT_` inside a check returns from that lambda only, so the remaining cases still run.
TEST(OtelConfigTest, GeneratedFileParsedBack) {
  struct Case {
    const char* name;
    std::function<void(config::AgentConfiguration&)> edit;
    std::vector<OTELConfOption> options;
    std::function<void(const json::Json&)> check;
  };
  std::vector<Case> cases = {
      {"no exporter without an endpoint",
       [](auto&) {},
       {},
       [](const json::Json& y) {
         // Such a pipeline would fail validation for want of an exporter; here it is the expected
         // result, because the generator leaves the refusal to the collector.
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["exporters"]), ElementsAre());
         EXPECT_FALSE(y["exporters"].contains("otlp_grpc"));
         EXPECT_FALSE(y["exporters"].contains("prometheus"));
         EXPECT_FALSE(y["service"]["pipelines"].contains("logs"));
         // The order is part of the check, as processors run in the order listed.
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["processors"]),
                     ElementsAre("memory_limiter", "batch", "filter", "transform"));
         // Durations reach the file as text in the collector's notation, with the smaller units
         // spelled out: one minute is "1m0s", not "1m".
         EXPECT_EQ(y["processors"]["batch"]["timeout"], "10s");
         EXPECT_EQ(y["receivers"]["hostmetrics"]["collection_interval"], "1m0s");
       }},
      {"four headers with custom names",
       [](auto& c) {
         c.general.metrics.push.push_endpoint = "otlp.example:443";
         c.general.client.access_key_grpc_header = "x-key";
         c.general.client.scope_grpc_header = "x-scope";
       },
       {},
       [](const json::Json& y) {
         const auto& h = y["exporters"]["otlp_grpc"]["headers"];
         // Two headers have fixed names and two take their names from the client settings. The
         // exact count shows that the custom names are added to the fixed ones and do not replace
         // them.
         EXPECT_EQ(h.size(), 4u);
         EXPECT_EQ(h["x-access-key"], "${env:SENTREL_AGENT_ACCESS_KEY}");
         EXPECT_EQ(h["x-auth-scope"], "${env:SENTREL_AGENT_PROJECT_ID}");
         // The custom headers refer to different variables than the fixed ones:
         // SENTREL_OTEL_ACCESS_KEY here, SENTREL_AGENT_ACCESS_KEY above.
         EXPECT_EQ(h["x-key"], "${env:SENTREL_OTEL_ACCESS_KEY}");
         EXPECT_EQ(h["x-scope"], "${env:SENTREL_PROJECT_ID}");
         EXPECT_EQ(y["exporters"]["otlp_grpc"]["endpoint"], "otlp.example:443");
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["exporters"]),
                     ElementsAre("otlp_grpc"));
       }},
      {"Prometheus on port 0 left out",
       [](auto& c) {
         c.general.metrics.push.prometheus.enabled = true;
         c.general.metrics.push.prometheus.port = 0;
       },
       {},
       [](const json::Json& y) {
         // Although the exporter is enabled, port 0 keeps it out. Definition and pipeline entry
         // are both checked, since a pipeline naming an undefined exporter would not be valid.
         EXPECT_FALSE(y["exporters"].contains("prometheus"));
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["exporters"]), ElementsAre());
       }},
      {"an empty ca_file",
       [](auto& c) {
         c.general.metrics.push.prometheus.enabled = true;
         c.general.metrics.push.prometheus.namespace_ = "sentrel";
         c.general.metrics.push.prometheus.cert_path = "/c.pem";
         c.general.metrics.push.prometheus.key_path = "/k.pem";
       },
       {},
       [](const json::Json& y) {
         const auto& p = y["exporters"]["prometheus"];
         // No port was set in this case, so 8393 is the configured default, bound on all
         // interfaces.
         EXPECT_EQ(p["endpoint"], "0.0.0.0:8393");
         EXPECT_EQ(p["namespace"], "sentrel");
         // Presence is asserted before the value: the key must be there with an empty text, which
         // is different from leaving it out.
         ASSERT_TRUE(p["tls"].contains("ca_file"));
         EXPECT_EQ(p["tls"]["ca_file"], "");
         EXPECT_EQ(p["tls"]["cert_file"], "/c.pem");
       }},
      {"http_port alone",
       [](auto& c) { c.general.metrics.push.receiver.http_port = 4318; },
       {},
       [](const json::Json& y) {
         const auto& p = y["receivers"]["otlp"]["protocols"];
         EXPECT_FALSE(p.contains("grpc"));
         EXPECT_EQ(p["http"]["endpoint"], "0.0.0.0:4318");
         EXPECT_EQ(p["http"]["include_metadata"], true);
         // Setting the port is enough to bring "otlp" into the pipeline. "hostmetrics" is not
         // listed because no option asked for it.
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["receivers"]), ElementsAre("otlp"));
       }},
      {"an escaped quote in the host id",
       [](auto& c) { c.provider.onprem.host.resource_id = "host\"1"; },
       {},
       [](const json::Json& y) {
         const auto& groups = y["processors"]["transform"]["metric_statements"];
         // Asserted first because the checks below index group 3, the last of four, which carries
         // the host id.
         ASSERT_EQ(groups.size(), 4u);
         EXPECT_EQ(groups[3]["context"], "datapoint");
         EXPECT_THAT(List(groups[3]["conditions"]),
                     ElementsAre(R"(IsMatch(instrumentation_scope.name, "hostmetricsreceiver"))"));
         // The configured id is host"1. Inside the statement it is a quoted literal, so its quote
         // gets a backslash; unescaped, it would end the literal early and leave a broken
         // statement.
         EXPECT_THAT(List(groups[3]["statements"]),
                     ElementsAre(R"(set(attributes["sentrel_resource_id"], "host\"1"))"));
       }},
      {"WithHostMetrics",
       [](auto&) {},
       {WithHostMetrics(true), WithHostMetrics(true), WithHostMetrics(false), WithHostMetrics(true),
        WithHostMetrics(true)},
       [](const json::Json& y) {
         // The calls run true, true, false, true, true. The false takes the entry out and the next
         // true puts it back, so one entry is left and the repeated calls add no duplicate.
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["receivers"]),
                     ElementsAre("hostmetrics"));
       }},
      {"WithHostMetrics false",
       [](auto&) {},
       {WithHostMetrics(true), WithHostMetrics(false)},
       [](const json::Json& y) {
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["receivers"]), ElementsAre());
       }},
      {"WithPrometheusSimpleReceiver",
       [](auto&) {},
       {WithPrometheusSimpleReceiver(
            {"localhost:8392", "/metrics", std::chrono::seconds(60), {true, false, ""}}),
        WithPrometheusSimpleReceiver(
            {"localhost:8392", "/metrics", std::chrono::seconds(60), {true, false, ""}}),
        WithPrometheusSimpleReceiver(
            {"localhost:8392", "/other", std::chrono::seconds(60), {true, false, ""}})},
       [](const json::Json& y) {
         // Endpoint and path are joined without a separator. The first two options have the same
         // pair and so share one id; the third differs in its path and gets its own.
         std::string a = "prometheus_simple/" + Crc("localhost:8392/metrics");
         std::string b = "prometheus_simple/" + Crc("localhost:8392/other");
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["receivers"]), ElementsAre(a, b));
         EXPECT_EQ(y["receivers"][a]["collection_interval"], "1m0s");
         EXPECT_EQ(y["receivers"][a]["tls"]["insecure"], true);
       }},
      {"WithInstanceManagerReceiver: once in the pipeline, labels set, operator keys removed",
       [](auto&) {},
       {WithInstanceManagerReceiver(
            {{"pod", "db-0"}, {"cnpg_instance_role", ""}, {"namespace", "shop \"a\"\\b"}}),
        WithPrometheusSimpleReceiver(
            {"localhost:8392", "/metrics", std::chrono::seconds(60), {true, false, ""}}),
        WithInstanceManagerReceiver({})},
       [](const json::Json& y) {
         const std::string im = "prometheus_simple/instance_manager";
         // The option was given twice but is listed once, and it stands first because its first
         // use came before the other receiver. The second use must not move it.
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["receivers"]),
                     ElementsAre(im, "prometheus_simple/" + Crc("localhost:8392/metrics")));
         EXPECT_EQ(y["receivers"][im]["endpoint"], "localhost:9187");
         EXPECT_EQ(y["receivers"][im]["metrics_path"], "/metrics");
         EXPECT_EQ(y["receivers"][im]["collection_interval"], "2m0s");
         EXPECT_EQ(y["receivers"][im]["tls"]["insecure"], true);
         const auto& groups = y["processors"]["transform"]["metric_statements"];
         // Guards the index `groups.size() - 2` below: the size is unsigned, so with fewer than
         // two groups the subtraction would wrap around to a huge number.
         ASSERT_GE(groups.size(), 2u);
         // Limits the deletions to metrics whose names start with "cnpg_" or "tqs_", so that
         // points from other receivers keep their resource labels.
         const std::string where = R"( where IsMatch(metric.name, "^(cnpg_|tqs_).*"))";
         const std::vector<std::string> removals = {
             R"(delete_key(attributes, "sentrel_resource_id"))" + where,
             R"(delete_key(attributes, "sentrel_clusterwrapper_name"))" + where,
             R"(delete_key(attributes, "sentrel_project_id"))" + where};
         // The second to last group comes from the first use of the option, with labels; the last
         // one comes from the second use, which had none.
         const auto& first = groups[groups.size() - 2];
         EXPECT_EQ(first["context"], "datapoint");
         // Labels come out in the map's key order, "namespace" before "pod", whatever the order in
         // the test's list. "cnpg_instance_role" has an empty value and gets no statement. In shop
         // "a"\b both the quotes and the backslash are escaped.
         std::vector<std::string> expected = {R"(set(attributes["namespace"], "shop \"a\"\\b"))",
                                              R"(set(attributes["pod"], "db-0"))"};
         expected.insert(expected.end(), removals.begin(), removals.end());
         EXPECT_EQ(List(first["statements"]), expected);
         // Without labels the group still holds the deletions, so using the option twice appends a
         // second group even though the receiver is there only once.
         EXPECT_EQ(List(groups.back()["statements"]), removals);
       }},
      {"WithFileLogger: space and plus in the id, logs without prometheus",
       [](auto& c) {
         c.general.metrics.push.push_endpoint = "otlp.example:443";
         c.general.metrics.push.prometheus.enabled = true;
         c.general.metrics.push.debug = true;
       },
       {WithFileLogger(
            FileLogReceiver{{"/var/log/pg/*.log"}, {}, {{"sentrel_resource_id", "db 1+"}}, false},
            "db 1+"),
        WithFileLogger(std::nullopt, "ignored"),
        WithPrometheusSimpleReceiver(
            {"localhost:8392", "/metrics", std::chrono::seconds(60), {true, false, ""}})},
       [](const json::Json& y) {
         // The space and the plus are dropped from the readable part, leaving "db1", while the
         // checksum covers the id with both. An id "db1" would therefore get a different key.
         std::string id = "filelog/db1_" + Crc("db 1+");
         ASSERT_TRUE(y["receivers"].contains(id)) << y.dump();
         EXPECT_EQ(y["receivers"][id]["include_file_name"], false);
         EXPECT_EQ(y["receivers"][id]["resource"]["sentrel_resource_id"], "db 1+");
         // One receiver is expected even though the option was used twice: the second use had no
         // receiver, and its id "ignored" leaves no trace.
         const auto& logs = y["service"]["pipelines"]["logs"];
         EXPECT_THAT(List(logs["receivers"]), ElementsAre(id));
         // The same settings give metrics three exporters and logs two, as "prometheus" is left
         // out for logs.
         EXPECT_THAT(List(logs["exporters"]), ElementsAre("otlp_grpc", "debug"));
         EXPECT_THAT(List(y["service"]["pipelines"]["metrics"]["exporters"]),
                     ElementsAre("otlp_grpc", "prometheus", "debug"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration per case, so that no case sees the edits of an earlier one.
    config::AgentConfiguration cfg;
    c.edit(cfg);
    c.check(Generate(cfg, c.options));
  }
}

TEST(OtelConfigTest, ValuesCannotCarryReferences) {
  config::AgentConfiguration cfg;
  cfg.agent.access_key = "s3cret-key";
  // The host id is itself spelled like a reference to the key. If it were written unchanged, the
  // collector would replace it with the key and send that out as an attribute.
  cfg.provider.onprem.host.resource_id = "${env:SENTREL_OTEL_ACCESS_KEY}";
  cfg.general.metrics.push.push_endpoint = "otlp.example:443";
  auto collector = NewOTELCollector({}, cfg);
  std::string text = ReadFileWithin(collector->config_path(), 1 << 20);
  // In the file the dollar sign is doubled, which the collector reads back as one plain "$".
  EXPECT_THAT(text, HasSubstr("$${env:SENTREL_OTEL_ACCESS_KEY}"));
  // Resolved as the collector resolves it, the id stays a text.
  platform::otelcol::ConfmapSettings s;
  s.uris = {collector->config_path()};
  // The variable is supplied through the resolver's own table, not through the process
  // environment.
  s.env = {{"SENTREL_OTEL_ACCESS_KEY", "s3cret-key"}};
  json::Json resolved = platform::otelcol::ResolveConfig(s);
  // Resolving has turned "$$" into "$" and gone no further: the id is the configured text again,
  // not the key.
  EXPECT_EQ(resolved["processors"]["transform"]["metric_statements"][3]["statements"][0],
            R"(set(attributes["sentrel_resource_id"], "${env:SENTREL_OTEL_ACCESS_KEY}"))");
  // Shows that references are resolved in this run, so the unchanged id above is not explained by
  // an empty table.
  EXPECT_EQ(resolved["exporters"]["otlp_grpc"]["headers"]["x-access-key"], "s3cret-key");
  EXPECT_THAT(resolved.dump(), Not(HasSubstr("\"s3cret-key\")")));
}

TEST(OtelConfigTest, FileIsPrivateHoldsNoSecretAndIsGoneAfterStop) {
  testing::LogCapture logs;
  // Must hold at the start, or finding the variable unset at the end would not show that the
  // collector left the environment alone.
  ASSERT_EQ(std::getenv("SENTREL_OTEL_ACCESS_KEY"), nullptr);
  config::AgentConfiguration cfg;
  cfg.agent.access_key = "s3cret-key";
  cfg.agent.project_id = "proj-7";
  // An endpoint is needed so that the pipeline has an exporter and the dry run below passes.
  cfg.general.metrics.push.push_endpoint = "127.0.0.1:1";
  cfg.general.metrics.push.plaintext = true;
  auto collector = NewOTELCollector({WithHostMetrics(true)}, cfg);
  std::string path = collector->config_path();
  // Same rule as the code under test: TMPDIR when it is set and not empty, otherwise /tmp.
  EXPECT_EQ(std::filesystem::path(path).parent_path(),
            std::filesystem::path(
                std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"));
  EXPECT_THAT(std::filesystem::path(path).filename().string(),
              ::testing::StartsWith("sentrel_otel_"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = ReadFileWithin(path, 1 << 20);
  EXPECT_THAT(text, Not(HasSubstr("s3cret-key")));
  EXPECT_THAT(text, Not(HasSubstr("proj-7")));
  EXPECT_TRUE(logs.Has("starting metrics exporter", "config", path));
  // Comes before `Run`, which removes the file this check reads.
  EXPECT_NO_THROW(collector->DryRun());
  auto ctx = WithCancel(Context::Background());
  // The context is cancelled before `Run` is called, so `Run` returns by itself and the test needs
  // no second thread to stop it.
  ctx.Cancel();
  collector->Run(ctx);
  // The collector object is still alive here, so it is the return of `Run`, not the destructor,
  // that has removed the file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The process environment is untouched.
  EXPECT_EQ(std::getenv("SENTREL_OTEL_ACCESS_KEY"), nullptr);
  EXPECT_EQ(std::getenv("SENTREL_PROJECT_ID"), nullptr);
  // Checked last, so that it covers what was logged while building, validating and running.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("s3cret-key")));
}

TEST(OtelConfigTest, PrometheusTlsWithoutCertificateFailsDryRun) {
  config::AgentConfiguration cfg;
  cfg.general.metrics.push.prometheus.enabled = true;
  // Building must succeed with the certificate unset; the refusal belongs to `DryRun`, which is
  // why only that call is inside the try block.
  auto collector = NewOTELCollector({WithHostMetrics(true)}, cfg);
  try {
    collector->DryRun();
    // Reached only when nothing was thrown. It records a failure without throwing, so the handler
    // below is not involved.
    ADD_FAILURE() << "validated";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("a certificate and its key"));
  }
  cfg.general.metrics.push.prometheus.disable_tls = true;
  // Installed before the second collector is built, so a warning logged during either construction
  // or the dry run is captured.
  testing::LogCapture logs;
  auto plain = NewOTELCollector({WithHostMetrics(true)}, cfg);
  EXPECT_NO_THROW(plain->DryRun());
  int warned = 0;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") ==
        "Prometheus exporter TLS disabled (disable_tls=true); serving plaintext") {
      EXPECT_EQ(e.value("port", 0), 8393);
      EXPECT_EQ(e.value("level", ""), "warn");
      ++warned;
    }
  }
  // One warning for construction and dry run together; a second one would mean that both steps
  // report it.
  EXPECT_EQ(warned, 1);
}

TEST(OtelConfigTest, EveryOptionTogetherValidates) {
  testing::TempDir dir;
  // The content is no real certificate. The dry run accepts it, so this test covers the settings
  // and file paths, not the parsing of certificates.
  std::string cert = dir.Write("c.pem", "x").string();
  config::AgentConfiguration cfg;
  auto& push = cfg.general.metrics.push;
  push.push_endpoint = "otlp.example:443";
  push.root_ca_path = "";
  push.debug = true;
  push.prometheus.enabled = true;
  push.prometheus.cert_path = cert;
  push.prometheus.key_path = cert;
  push.receiver.port = 4317;
  push.receiver.http_port = 4318;
  // Mixes a "$" with quotes, so the escaping for statements and the doubling for references both
  // have to work on one value.
  cfg.provider.onprem.host.resource_id = "host $1 \"a\"";
  // The "pod" label combines quotes, a backslash, "$1" and a line break. It passes through
  // statement escaping, "$" doubling and YAML quoting, and must still be a valid statement when
  // the collector reads it back.
  auto collector = NewOTELCollector(
      {WithFileLogger(
           FileLogReceiver{
               {"/var/log/postgresql/*.log"}, {}, {{"sentrel_resource_id", "db$1"}}, false},
           "db$1"),
       WithPrometheusSimpleReceiver(
           {"localhost:8392", "/metrics", std::chrono::seconds(60), {true, false, ""}}),
       WithInstanceManagerReceiver({{"pod", "db \"0\"\\$1\n"}, {"uid", "u-1"}}),
       WithHostMetrics(true)},
      cfg);
  EXPECT_NO_THROW(collector->DryRun());
}

// The check without a file refuses exactly what the collector's dry run of
// the written file refuses, with the same message.
TEST(OtelConfigTest, CheckRefusesWhatTheDryRunRefuses) {
  testing::TempDir dir;
  std::string cert = dir.Write("c.pem", "x").string();
  // Turns a call into comparable text: the error's message, or "ok" when it returns. Exceptions of
  // types other than `Error` are not caught and fail the test.
  auto outcome = [](const std::function<void()>& f) -> std::string {
    try {
      f();
      return "ok";
    } catch (const Error& e) {
      return e.what();
    }
  };
  struct Case {
    const char* name;
    std::function<void(config::PushMetricsConfiguration&)> set;
    // Part of the expected message, or "ok" for a configuration that must be accepted.
    std::string want;
  } cases[] = {
      {"pushing with nowhere to send", [](auto&) {},
       "service::pipelines::metrics: must have at least one exporter"},
      {"an OTLP endpoint", [](auto& p) { p.push_endpoint = "otlp.example:443"; }, "ok"},
      {"the debug exporter", [](auto& p) { p.debug = true; }, "ok"},
      {"a Prometheus exporter without its certificate",
       [](auto& p) { p.prometheus.enabled = true; }, "a certificate and its key"},
      {"a Prometheus exporter with its certificate",
       [&](auto& p) {
         p.prometheus.enabled = true;
         // One file serves as both certificate and key, which is enough for validation.
         p.prometheus.cert_path = p.prometheus.key_path = cert;
       },
       "ok"},
      {"a plain Prometheus exporter",
       [](auto& p) {
         p.prometheus.enabled = true;
         p.prometheus.disable_tls = true;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    config::AgentConfiguration cfg;
    cfg.general.metrics.push.enabled = true;
    c.set(cfg.general.metrics.push);
    // Gives the metrics pipeline a receiver, so that the outcome depends only on the exporter
    // settings of the case.
    std::vector<OTELConfOption> options = {WithHostMetrics(true)};
    std::string checked = outcome([&] { CheckOTELConfig(options, cfg); });
    // The collector is a temporary: its destructor removes the file at the end of the statement,
    // also when `DryRun` throws.
    std::string dry_run = outcome([&] { NewOTELCollector(options, cfg)->DryRun(); });
    EXPECT_THAT(checked, HasSubstr(c.want)) << c.name;
    // Compares the full texts, so the dry run's message cannot contain the file's path, which the
    // check without a file does not have.
    EXPECT_EQ(checked, dry_run) << c.name;
  }
}

TEST(OtelConfigTest, FactoriesListTheComponentSet) {
  auto f = Factories();
  for (const char* r : {"nop", "otlp", "hostmetrics", "jaeger", "prometheus", "prometheus_simple",
                        "receiver_creator", "filelog"}) {
    EXPECT_TRUE(f.receivers.count(r)) << r;
  }
  for (const char* e : {"debug", "nop", "otlp_grpc", "prometheus"}) {
    EXPECT_TRUE(f.exporters.count(e)) << e;
  }
  // Checked by number, not by name: adding or removing a processor factory means changing this
  // count.
  EXPECT_EQ(f.processors.size(), 6u);
  EXPECT_TRUE(f.extensions.count("health_check"));
}

}  // namespace
}  // namespace sentrel::metrics::collector
