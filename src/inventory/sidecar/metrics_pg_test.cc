// The sidecar's SQL metrics against the test PostgreSQL: the exporter pages
// on the push-metrics server with their checksummed paths, the pod's labels
// on them, the role-labelled internal registry and the collector
// configuration that StartMetrics writes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <set>

#include "base/file.h"
#include "base/yaml.h"
#include "inventory/sidecar/provider.h"
#include "inventory/sidecar/sql_metrics.h"
#include "metrics/collector/otel_config.h"
#include "metrics/metrics_server.h"
#include "metrics/swappable_handler.h"
#include "platform/prom/gauge.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/promtool.h"
#include "testing/temp_dir.h"
#include "unit/sql_metrics.h"

namespace sentrel::inventory::sidecar {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// CRC-32 of the spelled-out bytes, straight from zlib.
uint32_t MetricsCrc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}
std::string MetricsHex(uint32_t v) { return fmt::format("{:x}", v); }
std::string PositionByte(int i) { return std::string(1, static_cast<char>(i)); }

std::string Definition(const std::string& branch) {
  return fmt::format(R"(
{}:
  query: SELECT 1 AS one
  timeout: 5
  metrics:
    - one: {{usage: GAUGE, description: always one}}
)",
                     branch);
}

struct MetricsSample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// The samples of a text exposition (comments skipped).
std::vector<MetricsSample> ParseSamples(const std::string& text) {
  std::vector<MetricsSample> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    MetricsSample s;
    size_t i = line.find_first_of("{ ");
    s.name = line.substr(0, i);
    if (i != std::string::npos && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        std::string key = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 2;  // past ="
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;
    }
    s.value = i < line.size() ? line.substr(line.find_first_not_of(' ', i)) : "";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<MetricsSample> NamedSamples(const std::vector<MetricsSample>& all,
                                        std::string_view name) {
  std::vector<MetricsSample> out;
  for (const auto& s : all) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

// promtool reads the page; its only findings may be the naming lint on the
// metric names that the definitions and the exporter fix.
void ExpectPromtoolAccepts(const std::string& page) {
  auto result = testing::PromtoolCheckMetrics(page);
  if (result.status == 0) return;
  ASSERT_EQ(result.status, 3) << result.output;
  EXPECT_THAT(testing::FindingsBeyondNaming(result), ::testing::IsEmpty()) << result.output;
}

std::vector<std::string> YamlList(const json::Json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) out.push_back(v.get<std::string>());
  }
  return out;
}

class SidecarMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_REQUIRE_TEST_PG(dsn_);
    // One labeler per process in the agent; here one test after another.
    PsrPodLabels()->Reset();
    MvkPodLabels()->Reset();
    push_server_.Start();
    cfg_.agent.project_id = "p1";
    auto& push = cfg_.general.metrics.push;
    push.enabled = true;
    push.port = push_server_.port();
    push.debug = true;  // an exporter for the collector's pipeline
    auto& sc = cfg_.provider.sidecar;
    sc.container.resource_id = "res-1";
    sc.container.local_dsn = dsn_;
    sc.container.pod_metadata_projected_volume_path = podmeta_.str();
    WritePod({});
  }
  void TearDown() override {
    root_.Cancel();
    if (provider_) provider_->Shutdown();
    push_server_.Shutdown();
  }

  void WritePod(const std::map<std::string, std::string>& labels) {
    std::ofstream out(podmeta_.path() / "labels");
    for (const auto& [k, v] : labels) out << k << "=\"" << v << "\"\n";
    std::ofstream(podmeta_.path() / "name") << "db-0\n";
    std::ofstream(podmeta_.path() / "namespace") << "shop\n";
    std::ofstream(podmeta_.path() / "uid") << "u-1\n";
  }

  void StartMetrics() {
    ProviderDeps deps;
    deps.push_handler = &handler_;
    provider_ = std::make_unique<Provider>("p1", cfg_, std::move(deps));
    provider_->StartMetrics(root_);
  }

  std::string Page(const std::string& path) {
    auto r = handler_.Serve(path);
    if (!r) {
      ADD_FAILURE() << "nothing served on " << path;
      return "";
    }
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return r->body;
  }

  json::Json CollectorConfig() {
    const metrics::collector::OTELCollector* c = provider_->MetricsCollector();
    if (c == nullptr) {
      ADD_FAILURE() << "no collector";
      return json::Json::object();
    }
    return YamlToJson(ReadFileWithin(c->config_path(), 1 << 20));
  }

  std::string ReceiverName(const std::string& path) {
    return fmt::format("prometheus_simple/{}",
                       MetricsCrc(fmt::format("localhost:{}{}", push_server_.port(), path)));
  }

  std::string dsn_;
  testing::TempDir podmeta_{"sidecar-metrics-podmeta"};
  testing::TempDir files_{"sidecar-metrics-defs"};
  config::AgentConfiguration cfg_;
  metrics::SwappableHandler handler_{"/metrics"};
  metrics::PushServer push_server_{0, handler_};
  CancelableContext root_ = WithCancel(Context::Background());
  std::unique_ptr<Provider> provider_;
};

TEST_F(SidecarMetricsTest, EveryConfigurationIsServedOnItsChecksumWithThePodsLabels) {
  const std::string a = files_.Write("a.yaml", Definition("sc_alpha")).string();
  const std::string b = files_.Write("b.yaml", Definition("sc_beta")).string();
  const std::string c = files_.Write("c.yaml", Definition("sc_gamma")).string();
  const std::string missing = files_.str() + "/missing.yaml";
  cfg_.general.metrics.push.sql.additional_configurations = {
      {{a, missing}, 15s}, {{b}, 30s}, {{c, a}, 45s}};
  WritePod({{"pg.kvo.io/cluster", "c1"}});
  testing::LogCapture logs;
  ASSERT_NO_THROW(StartMetrics());

  const std::string hash0 = MetricsHex(MetricsCrc(PositionByte(0) + a));
  const std::string hash1 = MetricsHex(MetricsCrc(PositionByte(1) + b));
  const std::string hash2c = MetricsHex(MetricsCrc(PositionByte(2) + c));
  const std::string hash2 = MetricsHex(MetricsCrc(PositionByte(2) + c + a));
  const std::string hash3 = MetricsHex(MetricsCrc(PositionByte(3) + "embed/exporter_config.yaml"));
  EXPECT_TRUE(logs.Has("failed to read config for metrics collection", "path", missing));
  for (const std::string& h : {hash0, hash1, hash2, hash3}) {
    EXPECT_TRUE(logs.Has("registering additional metrics handler", "path", "/" + h)) << h;
  }
  EXPECT_FALSE(handler_.Serve("/" + hash2c));

  struct PageWant {
    std::string path;
    std::map<std::string, std::string> exporter_hash;  // metric -> path_hash
  };
  const std::vector<PageWant> pages = {
      {"/" + hash0, {{"sc_alpha_one", hash0}}},
      {"/" + hash1, {{"sc_beta_one", hash1}}},
      {"/" + hash2, {{"sc_gamma_one", hash2c}, {"sc_alpha_one", hash2}}},
      {"/" + hash3, {{"pgexporter_up", hash3}}},
  };
  const std::map<std::string, std::string> constant = {{"sentrel_resource_id", "res-1"},
                                                       {"sentrel_project_id", "p1"},
                                                       {"pod", "db-0"},
                                                       {"namespace", "shop"},
                                                       {"uid", "u-1"},
                                                       {"cluster", "c1"},
                                                       {"cnpg_cluster_id", "c1"}};
  for (const auto& want : pages) {
    SCOPED_TRACE(want.path);
    std::string text = Page(want.path);
    ExpectPromtoolAccepts(text);
    auto samples = ParseSamples(text);
    std::set<std::string> hashes;
    for (const auto& [_, h] : want.exporter_hash) hashes.insert(h);
    for (auto& s : samples) {
      if (s.name == "kube_pod_labels") continue;
      for (const auto& [k, v] : constant)
        EXPECT_EQ(s.labels.count(k) ? s.labels.at(k) : "-", v) << s.name << " " << k;
      EXPECT_TRUE(hashes.count(s.labels["path_hash"])) << s.name << " " << s.labels["path_hash"];
    }
    for (const auto& [metric, hash] : want.exporter_hash) {
      auto found = NamedSamples(samples, metric);
      ASSERT_EQ(found.size(), 1u) << metric << "\n" << text;
      EXPECT_EQ(found[0].labels["path_hash"], hash);
      EXPECT_EQ(found[0].value, "1");
    }
    auto pod = NamedSamples(samples, "kube_pod_labels");
    ASSERT_EQ(pod.size(), 1u) << text;
    EXPECT_EQ(pod[0].labels,
              (std::map<std::string, std::string>{{"sentrel_clusterwrapper_name", "res-1"},
                                                  {"sentrel_project_id", "p1"},
                                                  {"sentrel_resource_id", "res-1"},
                                                  {"cnpg_cluster_id", "c1"},
                                                  {"cnpg_instance_id", ""},
                                                  {"cnpg_instance_role", ""},
                                                  {"namespace", "shop"},
                                                  {"pod", "db-0"},
                                                  {"uid", "u-1"}}));
  }

  // The collector reads the instance manager and every served page, and
  // samples no host.
  json::Json y = CollectorConfig();
  const auto& pipeline = y["service"]["pipelines"]["metrics"];
  std::vector<std::string> receivers = {"prometheus_simple/instance_manager"};
  for (const std::string& h : {hash0, hash1, hash2, hash3})
    receivers.push_back(ReceiverName("/" + h));
  EXPECT_THAT(YamlList(pipeline["receivers"]), ElementsAreArray(receivers));
  const std::vector<std::string> intervals = {"15s", "30s", "45s", "1m0s"};
  for (size_t i = 0; i < intervals.size(); ++i) {
    const auto& r = y["receivers"][receivers[i + 1]];
    EXPECT_EQ(r["endpoint"], fmt::format("localhost:{}", push_server_.port()));
    EXPECT_EQ(r["collection_interval"], intervals[i]);
    EXPECT_EQ(r["tls"]["insecure"], true);
  }
  EXPECT_EQ(y["receivers"]["prometheus_simple/instance_manager"]["endpoint"], "localhost:9187");
  const auto& groups = y["processors"]["transform"]["metric_statements"];
  const std::string where = R"( where IsMatch(metric.name, "^(cnpg_|tqs_).*"))";
  EXPECT_THAT(
      YamlList(groups.back()["statements"]),
      ElementsAreArray(std::vector<std::string>{
          R"(set(attributes["cnpg_cluster_id"], "c1"))", R"(set(attributes["namespace"], "shop"))",
          R"(set(attributes["pod"], "db-0"))",
          R"(set(attributes["sentrel_clusterwrapper_name"], "res-1"))",
          R"(set(attributes["sentrel_project_id"], "p1"))",
          R"(set(attributes["sentrel_resource_id"], "res-1"))", R"(set(attributes["uid"], "u-1"))",
          R"(delete_key(attributes, "sentrel_resource_id"))" + where,
          R"(delete_key(attributes, "sentrel_clusterwrapper_name"))" + where,
          R"(delete_key(attributes, "sentrel_project_id"))" + where}));
}

TEST_F(SidecarMetricsTest, TheInternalRegistryLabelsOperatorMetricsWithThePodsRole) {
  auto before = handler_.InternalRegistry();
  auto own = std::make_shared<platform::prom::Gauge>(
      platform::prom::Opts{.name = "tqs_sidecar_test_up", .help = "A test gauge."});
  auto other = std::make_shared<platform::prom::Gauge>(
      platform::prom::Opts{.name = "sidecar_test_other", .help = "A test gauge."});
  before->Register(own);
  ASSERT_NO_THROW(StartMetrics());
  auto wrapped = handler_.InternalRegistry();
  ASSERT_NE(wrapped, before);
  // Registrations reach the registry it wraps.
  wrapped->Register(other);
  EXPECT_EQ(NamedSamples(ParseSamples(Page("/metrics")), "sidecar_test_other").size(), 1u);

  for (const auto& [labels, role] :
       std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
           {{}, "unknown"}, {{{"role", ""}}, "unknown"}, {{{"role", "primary"}}, "primary"}}) {
    WritePod(labels);
    std::string text = Page("/metrics");
    ExpectPromtoolAccepts(text);
    auto samples = ParseSamples(text);
    auto tqs = NamedSamples(samples, "tqs_sidecar_test_up");
    ASSERT_EQ(tqs.size(), 1u) << text;
    EXPECT_EQ(tqs[0].labels["role"], role);
    auto plain = NamedSamples(samples, "sidecar_test_other");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].labels.count("role"), 0u);
  }
}

TEST_F(SidecarMetricsTest, DisableDefaultLeavesOutTheDefaultsTheInstanceManagerAndThePodLabels) {
  const std::string a = files_.Write("a.yaml", Definition("sc_alpha")).string();
  cfg_.general.metrics.push.sql.disable_default = true;
  cfg_.general.metrics.push.sql.additional_configurations = {{{a}, 20s},
                                                             {{files_.str() + "/none.yaml"}, 20s}};
  testing::LogCapture logs;
  ASSERT_NO_THROW(StartMetrics());
  const std::string hash0 = MetricsHex(MetricsCrc(PositionByte(0) + a));
  EXPECT_EQ(logs.Values("registering additional metrics handler", "path"),
            std::vector<std::string>{"/" + hash0});
  // A configuration without a readable file serves nothing, not even its seed.
  EXPECT_FALSE(handler_.Serve("/" + MetricsHex(MetricsCrc(PositionByte(1)))));
  std::string text = Page("/" + hash0);
  ExpectPromtoolAccepts(text);
  auto samples = ParseSamples(text);
  EXPECT_EQ(NamedSamples(samples, "sc_alpha_one").size(), 1u);
  EXPECT_TRUE(NamedSamples(samples, "kube_pod_labels").empty()) << text;

  json::Json y = CollectorConfig();
  EXPECT_THAT(YamlList(y["service"]["pipelines"]["metrics"]["receivers"]),
              ElementsAreArray({ReceiverName("/" + hash0)}));
  EXPECT_FALSE(y["receivers"].contains("prometheus_simple/instance_manager"));
  EXPECT_THAT(y["processors"]["transform"].dump(), ::testing::Not(HasSubstr("cnpg_|tqs_")));
}

TEST_F(SidecarMetricsTest, DisabledPushMetricsStartNothing) {
  cfg_.general.metrics.push.enabled = false;
  auto before = handler_.InternalRegistry();
  testing::LogCapture logs;
  ASSERT_NO_THROW(StartMetrics());
  EXPECT_EQ(logs.Count("sidecar metrics collection disabled"), 1);
  EXPECT_EQ(logs.Count("registering additional metrics handler"), 0);
  EXPECT_EQ(provider_->MetricsCollector(), nullptr);
  EXPECT_EQ(handler_.InternalRegistry(), before);
}

TEST_F(SidecarMetricsTest, AnMvkPodReportsItsParentGroupAndTwelveLabels) {
  WritePod({{"mvk.kvo.io/group", ""},
            {"mvk.kvo.io/parentGroupUUID", "pg-uuid"},
            {"mvk.kvo.io/workloadType", "mvk-node-data"}});
  ASSERT_NO_THROW(StartMetrics());
  const std::string path =
      "/" + MetricsHex(MetricsCrc(PositionByte(0) + "embed/exporter_config.yaml"));
  auto samples = ParseSamples(Page(path));
  auto pod = NamedSamples(samples, "kube_pod_labels");
  ASSERT_EQ(pod.size(), 1u);
  EXPECT_EQ(pod[0].labels.size(), 12u);
  EXPECT_EQ(pod[0].labels["sentrel_clusterwrapper_name"], "pg-uuid");
  EXPECT_EQ(pod[0].labels["mvk_cluster"], "res-1");
  EXPECT_EQ(pod[0].labels["mvk_group"], "");
  EXPECT_EQ(pod[0].labels["mvk_workload_type"], "mvk-node-data");
  auto up = NamedSamples(samples, "pgexporter_up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].labels["mvk_workload_type"], "mvk-node-data");
  EXPECT_EQ(up[0].labels.count("mvk_group"), 0u);  // the group is empty
}

TEST_F(SidecarMetricsTest, FailuresEndStartMetrics) {
  struct Case {
    const char* name;
    std::function<void()> edit;
    std::string error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"pod metadata unreadable", [this] { std::filesystem::remove(podmeta_.path() / "uid"); },
       "uid"},
      {"local DSN does not parse",
       [this] { cfg_.provider.sidecar.container.local_dsn = "host='unterminated"; }, ""},
      {"exporter cannot be built",
       [this] {
         cfg_.provider.sidecar.container.local_dsn =
             "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=2";
       },
       ""},
      {"nothing for the collector to read",
       [this] { cfg_.general.metrics.push.sql.disable_default = true; },
       "must have at least one receiver"},
      {"collector configuration fails its dry run",
       [this] { cfg_.general.metrics.push.prometheus.enabled = true; },
       "a certificate and its key"},
  };
  const config::AgentConfiguration base = cfg_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_ = base;
    WritePod({});
    PsrPodLabels()->Reset();
    c.edit();
    testing::LogCapture logs;
    auto before = handler_.InternalRegistry();
    try {
      StartMetrics();
      ADD_FAILURE() << "StartMetrics succeeded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(provider_->MetricsCollector(), nullptr);
    EXPECT_EQ(handler_.InternalRegistry(), before);
    if (std::string(c.name) == "local DSN does not parse") {
      EXPECT_EQ(logs.Count("failed to parse local DSN for pg_exporter"), 1);
    }
    provider_.reset();
  }
}

// Describes one descriptor that no registry accepts.
class SidecarRefusedCollector : public platform::prom::Collector {
 public:
  void Describe(const platform::prom::DescSink& out) override {
    out(platform::prom::NewDesc("not a metric name", "refused", {}));
  }
  void Collect(const platform::prom::MetricSink&) override {}
};

TEST_F(SidecarMetricsTest, ARegistryThatRefusesACollectorIsNotServedAndNamed) {
  const std::string a = files_.Write("a.yaml", Definition("sc_alpha")).string();
  const std::string b = files_.Write("b.yaml", Definition("sc_beta")).string();
  unit::SQLMetricsTarget target;
  target.connection = db::ParseConfig(dsn_);
  target.const_labels = "pod=db-0";
  target.pod_labels = std::make_shared<SidecarRefusedCollector>();
  target.emulate_kube_pod_labels = false;
  // Without the pod-label collector every registry is served.
  auto served =
      unit::BuildPrometheusConfigs(root_, {{{a}, 10s}}, target, cfg_.general.metrics, handler_);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].metrics_path, "/" + MetricsHex(MetricsCrc(PositionByte(0) + a)));

  target.emulate_kube_pod_labels = true;
  const std::string refused = "/" + MetricsHex(MetricsCrc(PositionByte(0) + b));
  try {
    unit::BuildPrometheusConfigs(root_, {{{b}, 10s}}, target, cfg_.general.metrics, handler_);
    ADD_FAILURE() << "built";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(refused));
    EXPECT_THAT(e.what(), HasSubstr("not a metric name"));
  }
  EXPECT_FALSE(handler_.Serve(refused));
}

}  // namespace
}  // namespace sentrel::inventory::sidecar
