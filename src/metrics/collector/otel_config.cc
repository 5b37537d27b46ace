/*
 * Builds the metrics collector's configuration and runs a collector on it. A fixed base is
 * extended from the agent's settings, then by the caller's options in their given order, and
 * encoded as YAML. That text is either validated in memory or written to a temporary file, which
 * the returned collector owns and deletes after its run or on destruction. Exporter headers carry
 * ${env:...} references instead of credentials; the settings passed next to the text supply the
 * values of the two names defined here. A component takes effect only when it is both defined and
 * listed in a pipeline, so the builders keep these two in step.
 */
#include "metrics/collector/otel_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crc32.h"
#include "base/file.h"
#include "base/text.h"
#include "base/yaml.h"
#include "config/domains.h"
#include "config/loader.h"
#include "log/log.h"

namespace sentrel::metrics::collector {
namespace po = platform::otelcol;

namespace {

// Both names are used twice, inside the header references and as keys of the settings' env map,
// and the two uses must agree.
constexpr char kOtelAccessKeyEnv[] = "SENTREL_OTEL_ACCESS_KEY";
constexpr char kProjectIdEnv[] = "SENTREL_PROJECT_ID";

// Keeps the first position of an entry, so applying an option twice does not list its component
// twice in a pipeline.
void AppendUnique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Drops white space, control and symbol characters (Unicode classes Z*, C*,
// S*) from a UTF-8 text. Code points outside ASCII are kept unless they are
// in the Latin-1 symbol and space range, which covers the ids the agent uses.
std::string StripIdCharacters(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative, pass the ASCII test below and be
    // invalid arguments to isspace.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool space = std::isspace(c) != 0;
      bool control = c < 0x20 || c == 0x7f;
      // Only these ASCII characters count as symbols; punctuation such as '-', '_' and '.' passes.
      // "a b$1-x" becomes "ab1-x".
      bool symbol = c == '$' || c == '+' || c == '<' || c == '=' || c == '>' || c == '^' ||
                    c == '`' || c == '|' || c == '~';
      if (!space && !control && !symbol) out += static_cast<char>(c);
      continue;
    }
    // Multi-byte: copy the whole sequence, except NBSP (U+00A0) and the
    // Latin-1 symbols U+00A2..U+00A9, U+00AC, U+00AE..U+00B1, U+00B4,
    // U+00B8, U+00D7, U+00F7 and C1 controls.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // substr clips a sequence cut short at the end of the text, and the size tests below keep
    // seq[1] from being read when it is not there.
    std::string_view seq = s.substr(i, len);
    bool drop = false;
    // After lead byte 0xC2 the second byte equals the code point, so 0xA0 is U+00A0. After 0xC3
    // the code point is the byte plus 0x40, so 0x97 is U+00D7 and 0xB7 is U+00F7.
    if (c == 0xC2 && seq.size() == 2) {
      unsigned char d = static_cast<unsigned char>(seq[1]);
      drop = d < 0xA0 || d == 0xA0 || (d >= 0xA2 && d <= 0xA9) || d == 0xAC ||
             (d >= 0xAE && d <= 0xB1) || d == 0xB4 || d == 0xB8;
    } else if (c == 0xC3 && seq.size() == 2) {
      unsigned char d = static_cast<unsigned char>(seq[1]);
      drop = d == 0x97 || d == 0xB7;
    }
    if (!drop) out += seq;
    // The loop's own ++i steps over the last byte of the sequence.
    i += len - 1;
  }
  return out;
}

// Works in place and recursively. Iterating an object visits its values, so keys stay unescaped;
// numbers, booleans and nulls are left alone.
void EscapeTree(json::Json& j) {
  if (j.is_string()) {
    j = config::EscapeEnv(j.get<std::string>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) EscapeTree(v);
  }
}

}  // namespace

OTELConfOption WithHostMetrics(bool enabled) {
  return [enabled](OTELConfig& c) {
    // Changes only the pipeline's list; the receiver's own settings come from
    // NewOTELCollectorConfig. Disabling also undoes an earlier enabling, so the last such option
    // wins.
    auto& r = c.service.pipelines.metrics.receivers;
    if (enabled) {
      AppendUnique(r, "hostmetrics");
    } else {
      r.erase(std::remove(r.begin(), r.end(), "hostmetrics"), r.end());
    }
  };
}

OTELConfOption WithPrometheusSimpleReceiver(PrometheusSimpleConfig config) {
  return [config = std::move(config)](OTELConfig& c) {
    // The id depends on endpoint and path alone. Two configurations that agree in both share one
    // id: the later replaces the earlier and the pipeline lists it once.
    std::string id =
        fmt::format("prometheus_simple/{}", Crc32(config.endpoint + config.metrics_path));
    c.receivers.receivers[id] = json::Encode(config);
    AppendUnique(c.service.pipelines.metrics.receivers, id);
  };
}

OTELConfOption WithInstanceManagerReceiver(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](OTELConfig& c) {
    const std::string id = "prometheus_simple/instance_manager";
    PrometheusSimpleConfig receiver;
    receiver.endpoint = "localhost:9187";
    receiver.metrics_path = "/metrics";
    receiver.collection_interval = std::chrono::minutes(2);
    receiver.tls.insecure = true;
    c.receivers.receivers[id] = json::Encode(receiver);
    AppendUnique(c.service.pipelines.metrics.receivers, id);
    // The group has no condition, so the labels are not limited to datapoints from this receiver.
    TransformMetricStatements point{"datapoint", {}, {}};
    for (const auto& [name, value] : labels) {
      // A label without a value is skipped, so that no empty attribute is set.
      if (value.empty()) continue;
      point.statements.push_back(fmt::format("set(attributes[{}], {})", Quote(name), Quote(value)));
    }
    // These deletions follow the sets above and so also remove a label of the same name, but only
    // on metrics whose name starts with cnpg_ or tqs_. Other metrics keep the three attributes.
    for (const char* key :
         {"sentrel_resource_id", "sentrel_clusterwrapper_name", "sentrel_project_id"}) {
      point.statements.push_back(fmt::format(
          R"(delete_key(attributes, "{}") where IsMatch(metric.name, "^(cnpg_|tqs_).*"))", key));
    }
    // The base configuration already has a transform processor. For a configuration without one,
    // it must be defined and also listed in the pipeline, or the statements would never run.
    if (!c.processors.transform) {
      c.processors.transform = TransformProcessorConfig{};
      AppendUnique(c.service.pipelines.metrics.processors, "transform");
    }
    // Appended last, so the labels are set after the clean-up statements of the groups already
    // there.
    c.processors.transform->metric_statements.push_back(std::move(point));
  };
}

OTELConfOption WithFileLogger(std::optional<FileLogReceiver> receiver, std::string resource_id) {
  return [receiver = std::move(receiver), resource_id = std::move(resource_id)](OTELConfig& c) {
    // Without a receiver nothing changes; in particular no logs pipeline is created.
    if (!receiver) return;
    if (!c.receivers.receivers.is_object()) c.receivers.receivers = json::Json::object();
    // The first file logger creates the logs pipeline as a copy of the metrics pipeline at that
    // moment; later ones reuse it. Processors or exporters that a later option adds to the metrics
    // pipeline do not reach it.
    if (!c.service.pipelines.logs) {
      OTELPipeline logs;
      logs.processors = c.service.pipelines.metrics.processors;
      for (const auto& e : c.service.pipelines.metrics.exporters) {
        // Prometheus takes metrics only, so its exporter must not be listed for logs; otlp_grpc
        // and debug carry over.
        if (e.find("prometheus") == std::string::npos) logs.exporters.push_back(e);
      }
      c.service.pipelines.logs = std::move(logs);
    }
    // Stripping can make two ids equal, as with "a b" and "ab". The checksum is taken over the
    // unstripped id to tell them apart.
    std::string id =
        fmt::format("filelog/{}_{}", StripIdCharacters(resource_id), Crc32(resource_id));
    c.receivers.receivers[id] = json::Encode(*receiver);
    AppendUnique(c.service.pipelines.logs->receivers, id);
  };
}

HostMetricsConfig NewHostMetricsReceiverConfig() {
  HostMetricsConfig h;
  h.collection_interval = std::chrono::seconds(60);
  // Entries given as false are kept in the map, so a metric is turned off explicitly and not left
  // to the scraper's default.
  auto enabled = [](std::initializer_list<std::pair<const char*, bool>> list) {
    MetricsEnabled m;
    for (auto& [k, v] : list) m[k] = HostMetricsEnabledConfig{v};
    return m;
  };
  h.scrapers.cpu = HostMetricsScraperConfig{
      enabled({{"system.cpu.utilization", true}, {"system.cpu.logical.count", true}})};
  // Set but empty: the scraper is present without per-metric choices of its own.
  h.scrapers.disk = HostMetricsScraperConfig{};
  h.scrapers.load = HostMetricsScraperConfig{};
  h.scrapers.network = HostMetricsScraperConfig{};
  h.scrapers.memory = HostMetricsScraperConfig{enabled({{"system.memory.usage", true},
                                                        {"system.memory.utilization", true},
                                                        {"system.linux.memory.available", true}})};
  HostMetricsProcessMetricsConfig p;
  p.metrics = enabled({{"process.cpu.utilization", true},
                       {"process.disk.operations", true},
                       {"process.memory.utilization", true},
                       {"process.paging.faults", true},
                       {"process.threads", true},
                       {"process.open_file_descriptors", false}});
  // The names are regular expressions, not literal process names.
  p.include = HostMetricsIncludeConfig{{"postgres", "quillan", "quillan-cloud"}, "regexp"};
  // Details of processes owned by other users may be unreadable; these flags keep such failures
  // from being reported.
  p.mute_process_name_error = p.mute_process_exe_error = p.mute_process_io_error =
      p.mute_process_user_error = true;
  h.scrapers.process = std::move(p);
  return h;
}

OTELConfig NewOTELCollectorConfig() {
  OTELConfig c;
  // Defined here but not listed in the pipeline; WithHostMetrics(true) does that.
  c.receivers.hostmetrics = NewHostMetricsReceiverConfig();
  // The processor settings are given by position, so the values must follow the field order of
  // their types.
  c.processors.memory_limiter =
      MemoryLimiterProcessorConfig{std::chrono::seconds(10), 0, 0, 256, 50};
  c.processors.batch = BatchProcessorConfig{1000, 100, std::chrono::seconds(10), {"x-auth-scope"}};
  // A match on any condition drops the data. The first list tests metrics, the second single
  // datapoints: k8s.pod.network.io is dropped for device lo but kept for eth0. Backslashes are
  // doubled even in the raw strings because the condition language itself removes one level.
  c.processors.filter = FilterProcessorConfig{FilterProcessorMetricsConfig{
      {
          R"(name == "up")",
          R"(IsMatch(name, "^scrape_.*"))",
          R"(name == "postgres.tqs.collector.fencing_on")",
          R"(name == "postgres.tqs.collector.collection_duration_seconds")",
          R"(IsMatch(name, "^postgres\\.raw\\.(pg_statio_user_tables|pg_stat_user_tables).*"))",
          R"(IsMatch(name, "^postgres\\.raw\\.pg_settings.*"))",
          R"(IsMatch(name, "^k8s\\.volume\\.inodes\\."))",
          R"(name == "postgres.raw.last_error")",
          R"(IsMatch(name, "^pgexporter_.*"))",
      },
      {
          R"(attributes["forward_metric"] != nil and attributes["forward_metric"] == 0)",
          R"(IsMatch(attributes["device"], "^loop[0-9].*") and IsMatch(instrumentation_scope.name, "hostmetricsreceiver"))",
          R"(metric.name == "process.disk.io" and resource.attributes["process.command"] == "/otelcol-contrib")",
          R"(IsMatch(metric.name, "^k8s\\.volume\\.") and resource.attributes["k8s.volume.type"] != "persistentVolumeClaim")",
          R"o(IsMatch(metric.name, "^(system\\.network\\.|k8s\\.pod\\.network\\.)") and attributes["device"] == "lo")o",
      }}};
  // Statements run in order, so the deletions come first and the list of attributes to keep is
  // applied at the end.
  TransformMetricStatements resource{"resource", {}, {}};
  for (const char* k :
       {"net.host.port", "net.host.name", "http.scheme", "host.image.id", "container.image.name",
        "container.image.tag", "k8s.daemonset.uid", "k8s.daemonset.name"}) {
    resource.statements.push_back(fmt::format("delete_key(attributes, \"{}\")", k));
  }
  resource.statements.push_back(R"(delete_matching_keys(attributes, "(?i)app.kubernetes.io/.*"))");
  resource.statements.push_back(
      fmt::format("delete_matching_keys(attributes, \"(?i){}/.*\")", config::kOperatorDomain));
  resource.statements.push_back(R"(delete_key(attributes, "keep"))");
  resource.statements.push_back(R"(delete_key(attributes, "process.executable.path"))");
  // Must run before keep_keys: the flavour attribute it tests is not in the kept list and would
  // already be gone.
  resource.statements.push_back(
      R"(delete_key(attributes, "cloud.account.id") where attributes["vastowl.product.flavour"] == "qol")");
  resource.statements.push_back(R"(delete_key(attributes, "otel.library.name"))");
  resource.statements.push_back(R"(delete_key(attributes, "otel.library.version"))");
  std::string keep;
  for (const char* k : {"service.name",
                        "service.instance.id",
                        "service.namespace",
                        "service.version",
                        "host.id",
                        "host.name",
                        "k8s.cluster.name",
                        "k8s.node.name",
                        "k8s.namespace.name",
                        "k8s.pod.name",
                        "k8s.container.name",
                        "k8s.volume.name",
                        "k8s.volume.type",
                        "k8s.persistentvolumeclaim.name",
                        "aws.volume.id",
                        "fs.type",
                        "partition",
                        "gce.pd.name",
                        "k8s.pod.uid",
                        "container.id",
                        "cloud.provider",
                        "cloud.platform",
                        "cloud.region",
                        "cloud.account.id",
                        "cloud.availability_zone",
                        "host.type",
                        "process.executable.name",
                        "process.command",
                        "process.command_line",
                        "process.executable.path",
                        "process.owner",
                        "process.parent_pid",
                        "process.pid",
                        "k8s.pod.start_time",
                        "state",
                        "cpu",
                        "device",
                        "direction",
                        "protocol"}) {
    // Joins the names as quoted strings with ", " between them and none before the first:
    // "service.name", "service.instance.id" and so on.
    keep += fmt::format("{}\"{}\"", keep.empty() ? "" : ", ", k);
  }
  // Every resource attribute not named in the list is dropped here, so a new one has to be added
  // above to reach the exporters.
  resource.statements.push_back(fmt::format("keep_keys(attributes, [{}])", keep));
  TransformMetricStatements scope{"scope",
                                  {},
                                  {R"(delete_key(attributes, "otel.library.name"))",
                                   R"(delete_key(attributes, "otel.library.version"))"}};
  // forward_metric is still needed by the filter's datapoint conditions, so it is removed only
  // here, in the later processor.
  TransformMetricStatements point{"datapoint", {}, {}};
  for (const char* k : {"service_instance_id", "service_name", "service_version", "forward_metric",
                        "stats_reset", "keep"}) {
    point.statements.push_back(fmt::format("delete_key(attributes, \"{}\")", k));
  }
  c.processors.transform = TransformProcessorConfig{{resource, scope, point}};
  // Only defined here; AgentOTELConfig lists it in the pipeline when push.debug is set.
  c.exporters.debug = DebugExporterConfig{"detailed", 5, 200};
  // This is the order of processing. The filter must see the data before the transform, which
  // deletes attributes the filter tests.
  c.service.pipelines.metrics.processors = {"memory_limiter", "batch", "filter", "transform"};
  return c;
}

po::FactorySet Factories() {
  using po::Kind;
  // A component id is looked up by its type, the part before the slash:
  // prometheus_simple/instance_manager needs the prometheus_simple factory. A component that the
  // builders in this file can emit must therefore have its type registered here.
  return po::MakeFactorySet({
      po::UnsupportedFactory(Kind::kExtension, "health_check"),
      po::NopReceiverFactory(),
      po::OtlpReceiverFactory(),
      po::HostMetricsReceiverFactory(),
      po::UnsupportedFactory(Kind::kReceiver, "jaeger"),
      po::UnsupportedFactory(Kind::kReceiver, "prometheus"),
      po::PrometheusSimpleReceiverFactory(),
      po::UnsupportedFactory(Kind::kReceiver, "receiver_creator"),
      po::FileLogReceiverFactory(),
      po::DebugExporterFactory(),
      po::NopExporterFactory(),
      po::OtlpGrpcExporterFactory(),
      po::PrometheusExporterFactory(),
      po::BatchProcessorFactory(),
      po::MemoryLimiterProcessorFactory(),
      po::UnsupportedFactory(Kind::kProcessor, "attributes"),
      po::FilterProcessorFactory(),
      po::UnsupportedFactory(Kind::kProcessor, "groupbyattrs"),
      po::TransformProcessorFactory(),
  });
}

std::string EncodeOTELConfig(const OTELConfig& config) {
  json::Json tree = json::Encode(config);
  // Headers are the generator's own references; everything else is data.
  json::Json headers;
  auto& exporters = tree["exporters"];
  if (exporters.contains("otlp_grpc")) headers = exporters["otlp_grpc"]["headers"];
  // The headers are copied out before this step and put back after it. Escaped, their ${env:...}
  // references would reach the exporter as plain text; unescaped, such a pattern in a label or
  // path would be expanded.
  EscapeTree(tree);
  if (!headers.is_null()) tree["exporters"]["otlp_grpc"]["headers"] = headers;
  return JsonToYaml(tree);
}

OTELConfig AgentOTELConfig(const config::AgentConfiguration& cfg) {
  const auto& push = cfg.general.metrics.push;
  OTELConfig c = NewOTELCollectorConfig();
  // Without an endpoint there is no OTLP exporter at all, neither defined nor listed.
  if (!push.push_endpoint.empty()) {
    OTLPExporterConfig e;
    e.endpoint = push.push_endpoint;
    e.tls = TLSConfig{push.plaintext, push.insecure_skip_verify, push.root_ca_path};
    e.headers["x-access-key"] = "${env:SENTREL_AGENT_ACCESS_KEY}";
    e.headers["x-auth-scope"] = "${env:SENTREL_AGENT_PROJECT_ID}";
    // The header names are configurable; one equal to a name set above replaces its value. In the
    // format string doubled braces print as single ones, giving ${env:SENTREL_OTEL_ACCESS_KEY}.
    e.headers[cfg.general.client.access_key_grpc_header] =
        fmt::format("${{env:{}}}", kOtelAccessKeyEnv);
    e.headers[cfg.general.client.scope_grpc_header] = fmt::format("${{env:{}}}", kProjectIdEnv);
    c.exporters.otlp_grpc = std::move(e);
    AppendUnique(c.service.pipelines.metrics.exporters, "otlp_grpc");
  }
  const auto& prom = push.prometheus;
  // Needs both the flag and a port; port 0 leaves the exporter out even when it is enabled.
  if (prom.enabled && prom.port != 0) {
    AppendUnique(c.service.pipelines.metrics.exporters, "prometheus");
    PrometheusExporterConfig p;
    p.endpoint = fmt::format("0.0.0.0:{}", prom.port);
    p.namespace_ = prom.namespace_;
    // With TLS disabled the tls block stays unset, and NewOTELCollector logs a warning about it.
    if (!prom.disable_tls) {
      p.tls = PrometheusExporterTLSConfig{prom.root_ca_path, prom.key_path, prom.cert_path};
    }
    c.exporters.prometheus = std::move(p);
  }
  const auto& rcv = push.receiver;
  if (rcv.port != 0 || rcv.http_port != 0) {
    OTLPConfig o;
    if (rcv.port > 0) o.protocols.grpc = GRPCProtocol{true, fmt::format("0.0.0.0:{}", rcv.port)};
    if (rcv.http_port > 0) {
      o.protocols.http = HTTPProtocol{true, fmt::format("0.0.0.0:{}", rcv.http_port)};
    }
    c.receivers.otlp = std::move(o);
    AppendUnique(c.service.pipelines.metrics.receivers, "otlp");
  }
  if (push.debug) AppendUnique(c.service.pipelines.metrics.exporters, "debug");
  // The base configuration always sets transform, so it can be dereferenced. The condition limits
  // the resource id to host metrics; datapoints from other receivers keep the one they carry.
  // Groups added by options come after this one.
  c.processors.transform->metric_statements.push_back(
      TransformMetricStatements{"datapoint",
                                {R"(IsMatch(instrumentation_scope.name, "hostmetricsreceiver"))"},
                                {fmt::format("set(attributes[\"sentrel_resource_id\"], {})",
                                             Quote(cfg.provider.onprem.host.resource_id))}});
  return c;
}

OTELCollector::OTELCollector(std::string path, po::CollectorSettings settings)
    : path_(std::move(path)), collector_(std::move(settings)) {}

OTELCollector::~OTELCollector() { RemoveFile(); }

void OTELCollector::RemoveFile() {
  // Runs after Run and again in the destructor. The second unlink finds no file, and its result is
  // ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

void OTELCollector::DryRun() { collector_.DryRun(); }

void OTELCollector::Run(const Context& ctx, const std::function<void()>& on_started) {
  // Deletes the file when Run returns and also when it throws. The path in the collector's
  // settings then leads nowhere, so one object serves one run.
  struct Remove {
    OTELCollector* self;
    ~Remove() { self->RemoveFile(); }
  } remove{this};
  collector_.Run(ctx, on_started);
}

namespace {

// The text NewOTELCollector writes: the agent's configuration, then `options`.
std::string AgentOTELConfigText(const std::vector<OTELConfOption>& options,
                                const config::AgentConfiguration& cfg) {
  OTELConfig c = AgentOTELConfig(cfg);
  // Options come last so that they can change what the agent's settings produced. Their order
  // counts: WithFileLogger copies the metrics pipeline as the options before it left it.
  for (const auto& o : options) o(c);
  return EncodeOTELConfig(c);
}

// The collector's settings, its configuration's location aside.
po::CollectorSettings AgentCollectorSettings(const config::AgentConfiguration& cfg) {
  po::CollectorSettings s;
  s.factories = Factories();
  // The values travel in the settings, not in the YAML text, so the file on disk holds only the
  // references to them.
  s.config.env[kOtelAccessKeyEnv] = cfg.agent.access_key;
  s.config.env[kProjectIdEnv] = cfg.agent.project_id;
  s.min_log_level = log::Level::kWarn;
  // The receiver listens without TLS; a CA set for it is named in its
  // warning about that, so that nobody takes it for applied.
  const auto& rcv = cfg.general.metrics.push.receiver;
  if ((rcv.port > 0 || rcv.http_port > 0) && !rcv.tls.root_ca_path.empty()) {
    s.ignored_settings["otlp"] = {"general.metrics.push.receiver.tls.root_ca_path"};
  }
  return s;
}

}  // namespace

void CheckOTELConfig(const std::vector<OTELConfOption>& options,
                     const config::AgentConfiguration& cfg) {
  // Uses the same text and settings as NewOTELCollector, but resolves the text in memory, so a
  // check leaves no file behind.
  po::CollectorSettings s = AgentCollectorSettings(cfg);
  po::Collector::Validate(po::ResolveConfigText(AgentOTELConfigText(options, cfg), s.config),
                          s.factories);
}

std::unique_ptr<OTELCollector> NewOTELCollector(const std::vector<OTELConfOption>& options,
                                                const config::AgentConfiguration& cfg) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string templ = dir + "/sentrel_otel_XXXXXX.yaml";
  // mkstemps replaces the X characters in its argument, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // The 5 is the length of ".yaml", the suffix that follows the X characters; changing the suffix
  // means changing it too.
  int fd = ::mkstemps(buf.data(), 5);
  if (fd < 0)
    throw Error(
        fmt::format("failed to create the collector configuration: {}", std::strerror(errno)));
  std::string path(buf.data());
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  // mkstemps makes the file 0600 already; say so explicitly.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    throw Error(fmt::format("chmod {}: {}", path, std::strerror(err)));
  }
  // From here a failure, including one thrown while the text is built, removes the file before the
  // exception goes on.
  try {
    std::string yaml = AgentOTELConfigText(options, cfg);
    // WriteFully returns 0 or an errno value, so the error text comes from err and not from errno.
    if (int err = WriteFully(fd, yaml)) {
      throw Error(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    // The descriptor is taken from the guard before it is closed. A failed close may still have
    // released it, and a second close could hit a descriptor another thread has just opened. The
    // result is checked because a write error may show up only at close.
    int f = guard.fd;
    guard.fd = -1;
    if (::close(f) != 0) throw Error(fmt::format("close {}: {}", path, std::strerror(errno)));
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  log::Info().Str("config", path).Msg("starting metrics exporter");
  // Said by the collector that serves it, not by every check of the settings.
  const auto& prom = cfg.general.metrics.push.prometheus;
  // The first two conditions repeat those under which AgentOTELConfig adds the exporter, so the
  // warning appears only when it is really served; change them together.
  if (prom.enabled && prom.port != 0 && prom.disable_tls) {
    log::Warn()
        .Int("port", prom.port)
        .Msg("Prometheus exporter TLS disabled (disable_tls=true); serving plaintext");
  }
  po::CollectorSettings s = AgentCollectorSettings(cfg);
  // The collector gets the file by its location, while the path passed beside it lets
  // OTELCollector delete that file later.
  s.config.uris = {"file:" + path};
  return std::make_unique<OTELCollector>(path, std::move(s));
}

}  // namespace sentrel::metrics::collector
