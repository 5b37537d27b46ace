// The embedded telemetry collector's configuration: typed records written as
// the collector's YAML, the fixed base configuration, the edits callers
// apply on top, and `NewOTELCollector`, which writes the file and builds the
// collector from it (starting it is the caller's step).
//
// Secrets never reach the file: the access key and project id are referred
// to as "${env:SENTREL_OTEL_ACCESS_KEY}" and "${env:SENTREL_PROJECT_ID}",
// which the collector resolves from an in-process table; the process
// environment is left untouched (children such as pg_dump never inherit the
// key). Every other text that comes from the configuration is written with
// "$" doubled, so that no value can smuggle in a reference.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"
#include "config/configuration.h"
#include "platform/otelcol/collector.h"

namespace sentrel::metrics::collector {

// `enabled` is written even when false, so an entry can switch a metric off explicitly. Leaving
// the entry out of the map says nothing about that metric.
struct HostMetricsEnabledConfig {
  bool enabled = false;
  static constexpr auto kFields =
      json::Fields{json::Field{"enabled", &HostMetricsEnabledConfig::enabled}};
};

using MetricsEnabled = std::map<std::string, HostMetricsEnabledConfig>;

// Keyed by metric name through `MetricsEnabled`. The key `metrics` is written even for an empty
// map.
struct HostMetricsScraperConfig {
  MetricsEnabled metrics;
  static constexpr auto kFields =
      json::Fields{json::Field{"metrics", &HostMetricsScraperConfig::metrics}};
};

struct HostMetricsIncludeConfig {
  std::vector<std::string> names;
  std::string match_type;
  static constexpr auto kFields =
      json::Fields{json::Field{"names", &HostMetricsIncludeConfig::names},
                   json::Field{"match_type", &HostMetricsIncludeConfig::match_type}};
};

struct HostMetricsProcessMetricsConfig {
  MetricsEnabled metrics;
  HostMetricsIncludeConfig include;
  // The four mute flags have no `kOmitEmpty`, so each appears in the file as true or false,
  // whatever the collector's own default is.
  bool mute_process_name_error = false;
  bool mute_process_exe_error = false;
  bool mute_process_io_error = false;
  bool mute_process_user_error = false;
  static constexpr auto kFields = json::Fields{
      json::Field{"metrics", &HostMetricsProcessMetricsConfig::metrics},
      json::Field{"include", &HostMetricsProcessMetricsConfig::include},
      json::Field{"mute_process_name_error",
                  &HostMetricsProcessMetricsConfig::mute_process_name_error},
      json::Field{"mute_process_exe_error",
                  &HostMetricsProcessMetricsConfig::mute_process_exe_error},
      json::Field{"mute_process_io_error", &HostMetricsProcessMetricsConfig::mute_process_io_error},
      json::Field{"mute_process_user_error",
                  &HostMetricsProcessMetricsConfig::mute_process_user_error}};
};

// A scraper is chosen by presence: an unset optional leaves its key out of the YAML. `process` has
// its own type because it also needs the name filter and the mute flags.
struct HostMetricsScrapersConfig {
  std::optional<HostMetricsScraperConfig> cpu, disk, load, memory, network;
  std::optional<HostMetricsProcessMetricsConfig> process;
  std::optional<HostMetricsScraperConfig> filesystem;
  static constexpr auto kFields = json::Fields{
      json::Field{"cpu", &HostMetricsScrapersConfig::cpu, json::kOmitEmpty},
      json::Field{"disk", &HostMetricsScrapersConfig::disk, json::kOmitEmpty},
      json::Field{"load", &HostMetricsScrapersConfig::load, json::kOmitEmpty},
      json::Field{"memory", &HostMetricsScrapersConfig::memory, json::kOmitEmpty},
      json::Field{"network", &HostMetricsScrapersConfig::network, json::kOmitEmpty},
      json::Field{"process", &HostMetricsScrapersConfig::process, json::kOmitEmpty},
      json::Field{"filesystem", &HostMetricsScrapersConfig::filesystem, json::kOmitEmpty}};
};

// An empty `root_path` and a zero `collection_interval` are left out of the file. A set interval
// is written as a duration text, so 60 seconds becomes "1m0s".
struct HostMetricsConfig {
  std::string root_path;
  Duration collection_interval{0};
  HostMetricsScrapersConfig scrapers;
  static constexpr auto kFields = json::Fields{
      json::Field{"root_path", &HostMetricsConfig::root_path, json::kOmitEmpty},
      json::Field{"collection_interval", &HostMetricsConfig::collection_interval, json::kOmitEmpty},
      json::Field{"scrapers", &HostMetricsConfig::scrapers}};
};

// Callers fill this by position, as in `{true, false, ""}` for plain HTTP, so swapping the two
// flags would compile and change the meaning: `insecure` turns TLS off, while
// `insecure_skip_verify` keeps TLS and drops the certificate check. All three keys are written, an
// empty `ca_file` included.
struct TLSConfig {
  bool insecure = false;
  bool insecure_skip_verify = false;
  std::string ca_file;
  static constexpr auto kFields =
      json::Fields{json::Field{"insecure", &TLSConfig::insecure},
                   json::Field{"insecure_skip_verify", &TLSConfig::insecure_skip_verify},
                   json::Field{"ca_file", &TLSConfig::ca_file}};
};

// Serves for both protocols, since `HTTPProtocol` is an alias of this type. A field added here
// appears under "http" as well as "grpc".
struct GRPCProtocol {
  bool include_metadata = false;
  std::string endpoint;
  static constexpr auto kFields =
      json::Fields{json::Field{"include_metadata", &GRPCProtocol::include_metadata},
                   json::Field{"endpoint", &GRPCProtocol::endpoint}};
};
using HTTPProtocol = GRPCProtocol;

struct OTLPProtocols {
  std::optional<GRPCProtocol> grpc;
  std::optional<HTTPProtocol> http;
  static constexpr auto kFields =
      json::Fields{json::Field{"grpc", &OTLPProtocols::grpc, json::kOmitEmpty},
                   json::Field{"http", &OTLPProtocols::http, json::kOmitEmpty}};
};

struct OTLPConfig {
  OTLPProtocols protocols;
  static constexpr auto kFields = json::Fields{json::Field{"protocols", &OTLPConfig::protocols}};
};

// `endpoint` followed by `metrics_path` identifies the target: `WithPrometheusSimpleReceiver`
// derives the receiver's id from a CRC-32 of the two joined, such as "localhost:8392/metrics".
// Interval and TLS settings are not part of that id. Callers fill the record by position, so the
// order of the members matters.
struct PrometheusSimpleConfig {
  std::string endpoint;
  std::string metrics_path;
  Duration collection_interval{0};
  TLSConfig tls;
  static constexpr auto kFields =
      json::Fields{json::Field{"endpoint", &PrometheusSimpleConfig::endpoint},
                   json::Field{"metrics_path", &PrometheusSimpleConfig::metrics_path},
                   json::Field{"collection_interval", &PrometheusSimpleConfig::collection_interval},
                   json::Field{"tls", &PrometheusSimpleConfig::tls}};
};

// Also filled by position: paths, attributes, resource, then the file name flag. `resource` holds
// values attached to the log's source, such as "sentrel_resource_id"; an empty map there or in
// `attributes` is left out.
struct FileLogReceiver {
  std::vector<std::string> include;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  bool include_file_name = false;
  static constexpr auto kFields =
      json::Fields{json::Field{"include", &FileLogReceiver::include},
                   json::Field{"attributes", &FileLogReceiver::attributes, json::kOmitEmpty},
                   json::Field{"resource", &FileLogReceiver::resource, json::kOmitEmpty},
                   json::Field{"include_file_name", &FileLogReceiver::include_file_name}};
};

// The named members cover receivers with a fixed id. Ids built at run time, such as
// "prometheus_simple/instance_manager" or "filelog/db1_" plus a checksum, cannot be members and go
// into the JSON object.
struct OTELReceivers {
  std::optional<OTLPConfig> otlp;
  std::optional<PrometheusSimpleConfig> prometheus_simple;
  std::optional<HostMetricsConfig> hostmetrics;
  // Further receivers by id, written beside the named ones.
  json::Json receivers = json::Json::object();
  // `kExtra` spreads the entries of `receivers` into the surrounding mapping. They are found at
  // receivers."filelog/...", not one level deeper under a second "receivers" key, which the
  // collector would take for a receiver id.
  static constexpr auto kFields = json::Fields{
      json::Field{"otlp", &OTELReceivers::otlp, json::kOmitEmpty},
      json::Field{"prometheus_simple", &OTELReceivers::prometheus_simple, json::kOmitEmpty},
      json::Field{"hostmetrics", &OTELReceivers::hostmetrics, json::kOmitEmpty},
      json::Field{"receivers", &OTELReceivers::receivers, json::kExtra}};
};

// Each field is left out when zero, so a limit given as a percentage does not bring along a zero
// MiB limit, and the other way round.
struct MemoryLimiterProcessorConfig {
  Duration check_interval{0};
  int64_t limit_percentage = 0, spike_limit_percentage = 0, limit_mib = 0, spike_limit_mib = 0;
  static constexpr auto kFields = json::Fields{
      json::Field{"check_interval", &MemoryLimiterProcessorConfig::check_interval,
                  json::kOmitEmpty},
      json::Field{"limit_percentage", &MemoryLimiterProcessorConfig::limit_percentage,
                  json::kOmitEmpty},
      json::Field{"spike_limit_percentage", &MemoryLimiterProcessorConfig::spike_limit_percentage,
                  json::kOmitEmpty},
      json::Field{"limit_mib", &MemoryLimiterProcessorConfig::limit_mib, json::kOmitEmpty},
      json::Field{"spike_limit_mib", &MemoryLimiterProcessorConfig::spike_limit_mib,
                  json::kOmitEmpty}};
};

// Both batch sizes and `metadata_keys` are written even when zero or empty; just `timeout` is
// dropped at zero. A timeout of ten seconds is written as "10s".
struct BatchProcessorConfig {
  int64_t send_batch_max_size = 0, send_batch_size = 0;
  Duration timeout{0};
  std::vector<std::string> metadata_keys;
  static constexpr auto kFields =
      json::Fields{json::Field{"send_batch_max_size", &BatchProcessorConfig::send_batch_max_size},
                   json::Field{"send_batch_size", &BatchProcessorConfig::send_batch_size},
                   json::Field{"timeout", &BatchProcessorConfig::timeout, json::kOmitEmpty},
                   json::Field{"metadata_keys", &BatchProcessorConfig::metadata_keys}};
};

// Conditions in the collector's transformation language. In the filter processor a condition that
// holds drops the data: `metric` removes a whole metric, `datapoint` single points of it.
struct FilterProcessorMetricsConfig {
  std::vector<std::string> metric, datapoint;
  static constexpr auto kFields =
      json::Fields{json::Field{"metric", &FilterProcessorMetricsConfig::metric},
                   json::Field{"datapoint", &FilterProcessorMetricsConfig::datapoint}};
};

struct FilterProcessorConfig {
  FilterProcessorMetricsConfig metrics;
  static constexpr auto kFields =
      json::Fields{json::Field{"metrics", &FilterProcessorConfig::metrics}};
};

// One group of statements run in `context`, for example "datapoint". An empty `conditions` is left
// out, and the group then applies without restriction. Texts placed inside a statement are string
// literals of that language, so quotes and backslashes in them need escaping: the id host"1
// appears as "host\"1".
struct TransformMetricStatements {
  std::string context;
  std::vector<std::string> conditions, statements;
  static constexpr auto kFields = json::Fields{
      json::Field{"context", &TransformMetricStatements::context},
      json::Field{"conditions", &TransformMetricStatements::conditions, json::kOmitEmpty},
      json::Field{"statements", &TransformMetricStatements::statements}};
};

// Groups take effect in list order, so a later one sees the attributes an earlier one has set.
// `WithInstanceManagerReceiver` relies on this by adding its group at the end, where it can delete
// labels set before it.
struct TransformProcessorConfig {
  std::vector<TransformMetricStatements> metric_statements;
  static constexpr auto kFields =
      json::Fields{json::Field{"metric_statements", &TransformProcessorConfig::metric_statements}};
};

// Defines the processors only. Whether and in which order they run is decided by the `processors`
// list of a pipeline, not by the order of these members.
struct OTELProcessors {
  std::optional<MemoryLimiterProcessorConfig> memory_limiter;
  std::optional<BatchProcessorConfig> batch;
  std::optional<FilterProcessorConfig> filter;
  std::optional<TransformProcessorConfig> transform;
  static constexpr auto kFields =
      json::Fields{json::Field{"memory_limiter", &OTELProcessors::memory_limiter, json::kOmitEmpty},
                   json::Field{"batch", &OTELProcessors::batch, json::kOmitEmpty},
                   json::Field{"filter", &OTELProcessors::filter, json::kOmitEmpty},
                   json::Field{"transform", &OTELProcessors::transform, json::kOmitEmpty}};
};

struct DebugExporterConfig {
  std::string verbosity;
  int64_t sampling_initial = 0, sampling_thereafter = 0;
  static constexpr auto kFields = json::Fields{
      json::Field{"verbosity", &DebugExporterConfig::verbosity},
      json::Field{"sampling_initial", &DebugExporterConfig::sampling_initial, json::kOmitEmpty},
      json::Field{"sampling_thereafter", &DebugExporterConfig::sampling_thereafter,
                  json::kOmitEmpty}};
};

// `headers` is where the references to the access key and project id stand, for example
// "x-access-key". These are the values `EncodeOTELConfig` leaves with a single "$".
struct OTLPExporterConfig {
  std::string endpoint;
  TLSConfig tls;
  std::map<std::string, std::string> headers;
  static constexpr auto kFields =
      json::Fields{json::Field{"endpoint", &OTLPExporterConfig::endpoint},
                   json::Field{"tls", &OTLPExporterConfig::tls},
                   json::Field{"headers", &OTLPExporterConfig::headers}};
};

// An optional text distinguishes two cases: unset leaves "ca_file" out, while a set but empty text
// is written as "". The agent's configuration yields the second when no CA path is given.
struct PrometheusExporterTLSConfig {
  std::optional<std::string> ca_file;
  std::string key_file, cert_file;
  static constexpr auto kFields =
      json::Fields{json::Field{"ca_file", &PrometheusExporterTLSConfig::ca_file, json::kOmitEmpty},
                   json::Field{"key_file", &PrometheusExporterTLSConfig::key_file},
                   json::Field{"cert_file", &PrometheusExporterTLSConfig::cert_file}};
};

// `namespace_` carries the underscore because `namespace` is a C++ keyword; the key in the file is
// "namespace". An unset `tls` leaves the whole block out.
struct PrometheusExporterConfig {
  std::string endpoint, namespace_;
  std::map<std::string, std::string> const_labels;
  bool send_timestamps = false;
  Duration metric_expiration{0};
  bool enable_open_metrics = false;
  std::optional<PrometheusExporterTLSConfig> tls;
  static constexpr auto kFields = json::Fields{
      json::Field{"endpoint", &PrometheusExporterConfig::endpoint},
      json::Field{"namespace", &PrometheusExporterConfig::namespace_},
      json::Field{"const_labels", &PrometheusExporterConfig::const_labels, json::kOmitEmpty},
      json::Field{"send_timestamps", &PrometheusExporterConfig::send_timestamps, json::kOmitEmpty},
      json::Field{"metric_expiration", &PrometheusExporterConfig::metric_expiration,
                  json::kOmitEmpty},
      json::Field{"enable_open_metrics", &PrometheusExporterConfig::enable_open_metrics,
                  json::kOmitEmpty},
      json::Field{"tls", &PrometheusExporterConfig::tls, json::kOmitEmpty}};
};

// Defining an exporter here does not put it to use; its key must also be listed in a pipeline. The
// two have to be changed together: a Prometheus port of 0 removes the exporter from both places.
struct OTELExporters {
  std::optional<DebugExporterConfig> debug;
  std::optional<OTLPExporterConfig> otlp_grpc;
  std::optional<PrometheusExporterConfig> prometheus;
  static constexpr auto kFields =
      json::Fields{json::Field{"debug", &OTELExporters::debug, json::kOmitEmpty},
                   json::Field{"otlp_grpc", &OTELExporters::otlp_grpc, json::kOmitEmpty},
                   json::Field{"prometheus", &OTELExporters::prometheus, json::kOmitEmpty}};
};

// Holds component ids, which must match the keys under receivers, processors and exporters. The
// lists are written even when empty, but an empty `exporters` is refused at validation:
// "service::pipelines::metrics: must have at least one exporter".
struct OTELPipeline {
  std::vector<std::string> receivers, processors, exporters;
  static constexpr auto kFields = json::Fields{json::Field{"receivers", &OTELPipeline::receivers},
                                               json::Field{"processors", &OTELPipeline::processors},
                                               json::Field{"exporters", &OTELPipeline::exporters}};
};

// The metrics pipeline is present in each configuration, the logs pipeline only once
// `WithFileLogger` has supplied a receiver. Logs do not go to the Prometheus exporter, which
// handles metrics only.
struct OTELPipelines {
  OTELPipeline metrics;
  std::optional<OTELPipeline> logs;
  static constexpr auto kFields =
      json::Fields{json::Field{"metrics", &OTELPipelines::metrics},
                   json::Field{"logs", &OTELPipelines::logs, json::kOmitEmpty}};
};

struct OTELService {
  OTELPipelines pipelines;
  static constexpr auto kFields = json::Fields{json::Field{"pipelines", &OTELService::pipelines}};
};

// The whole document. `AgentOTELConfig` fills it, the options edit it in the order given, and
// `EncodeOTELConfig` turns the result into text. Doubling "$" belongs to that last step, so
// options store plain values.
struct OTELConfig {
  OTELReceivers receivers;
  OTELProcessors processors;
  OTELExporters exporters;
  OTELService service;
  static constexpr auto kFields = json::Fields{json::Field{"receivers", &OTELConfig::receivers},
                                               json::Field{"processors", &OTELConfig::processors},
                                               json::Field{"exporters", &OTELConfig::exporters},
                                               json::Field{"service", &OTELConfig::service}};
};

using OTELConfOption = std::function<void(OTELConfig&)>;

// Adds or removes "hostmetrics" in the metrics pipeline; the receiver's definition is in the base
// configuration either way. Repeating `true` adds it once, and the last call decides: true, false,
// true leaves one entry.
OTELConfOption WithHostMetrics(bool enabled);
// Adds the receiver as "prometheus_simple/" plus the decimal CRC-32 of endpoint and path, and
// lists it in the metrics pipeline. A second call with the same endpoint and path adds no second
// entry; "/metrics" and "/other" on one host give two.
OTELConfOption WithPrometheusSimpleReceiver(PrometheusSimpleConfig config);
// The Postgres operator's instance manager in the same pod: the receiver
// "prometheus_simple/instance_manager" (localhost:9187, "/metrics", every
// 2 minutes, plain HTTP) in the metrics pipeline, and a datapoint transform
// group that sets every non-empty label of `labels` on the points, then
// removes the resource, cluster-wrapper and project labels from the
// operator's own ("cnpg_", "tqs_") metrics.
OTELConfOption WithInstanceManagerReceiver(std::map<std::string, std::string> labels);
// Does nothing when `receiver` is unset. Otherwise the id joins a cleaned `resource_id` and the
// CRC-32 of the unchanged one: "db 1+" gives "filelog/db1_" plus the checksum of "db 1+". The
// checksum keeps apart ids that look alike after cleaning.
OTELConfOption WithFileLogger(std::optional<FileLogReceiver> receiver, std::string resource_id);

HostMetricsConfig NewHostMetricsReceiverConfig();
OTELConfig NewOTELCollectorConfig();

// The collector's component set; throws on a duplicate factory.
platform::otelcol::FactorySet Factories();

// The YAML text of `config`, with "$" doubled in every value except the
// header references the generator writes itself.
std::string EncodeOTELConfig(const OTELConfig& config);

// The configuration `NewOTELCollector` writes, before options: the base
// configuration with the agent's settings applied.
OTELConfig AgentOTELConfig(const config::AgentConfiguration& cfg);

// A built, idle collector and its configuration file. The file (mode 0600)
// is removed when `Run` returns and when the object is destroyed.
class OTELCollector {
 public:
  // The object takes over the file at `path` and deletes it later, so the path must not name a
  // file that someone else still needs.
  OTELCollector(std::string path, platform::otelcol::CollectorSettings settings);
  ~OTELCollector();
  // A copy would share the path, and the first of the two to be destroyed would delete the file
  // the other still uses.
  OTELCollector(const OTELCollector&) = delete;
  OTELCollector& operator=(const OTELCollector&) = delete;

  // The reference is valid as long as the object lives. The path stays readable after `Run`,
  // although the file is gone by then.
  const std::string& config_path() const { return path_; }
  // Validates the written file without starting the collector, and throws `Error` on a refusal.
  // Call it before `Run`, which removes the file on return.
  void DryRun();
  // Runs until `ctx` ends (see platform::otelcol::Collector::Run).
  void Run(const Context& ctx, const std::function<void()>& on_started = {});

 private:
  // Reached both after `Run` and from the destructor, so in an ordinary life the second call finds
  // the file already gone.
  void RemoveFile();
  std::string path_;
  platform::otelcol::Collector collector_;
};

// Checks the configuration that NewOTELCollector writes for `options` and
// `cfg` as the collector checks its file before it runs (the same reading,
// expansion and validation), without writing or starting anything; throws
// the collector's error ("service::pipelines::metrics: must have at least
// one exporter").
void CheckOTELConfig(const std::vector<OTELConfOption>& options,
                     const config::AgentConfiguration& cfg);

// Applies `options` in order, so a later one can undo an earlier one. Building does not validate:
// a Prometheus exporter without its certificate is accepted here and refused by `DryRun`. The file
// is created in TMPDIR, or in /tmp when that is unset or empty, with a name starting
// "sentrel_otel_".
std::unique_ptr<OTELCollector> NewOTELCollector(const std::vector<OTELConfOption>& options,
                                                const config::AgentConfiguration& cfg);

}  // namespace sentrel::metrics::collector
