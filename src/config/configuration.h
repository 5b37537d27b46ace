// The agent's configuration record, `AgentConfiguration`, and its sections.
//
// Every section is a plain struct whose in-class member initialisers are the
// configuration's defaults: a value-initialised `AgentConfiguration{}` is the
// default configuration. Each struct declares its keys once, in `kFields`,
// exactly as the configuration file names them (mostly snake_case, with the
// Kubernetes-style camelCase keys where the file uses them), each with a
// one-line documentation that `setup` writes as a comment. All keys are
// written whatever their value, so that a generated file shows every setting.
//
// The record is loaded once at start-up (see loader.h) and handed to the
// components by value; nothing changes it afterwards. Optional sub-records
// (`std::optional`) are used only where the absence of a section means
// something different from a section with default values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/json_codec.h"
#include "config/domains.h"

namespace sentrel::config {

// The local PostgreSQL server of an injected agent, as the runner and the
// sidecar reach it.
inline constexpr const char* kDefaultLocalDSN = "user=postgres host=/postgresql/run port=5432";

// Default tag pattern of an image repository: "<major>.<minor>-<YYMMDDhhmm>"
// with an optional distributed flavour and an optional "-full" suffix.
inline constexpr const char* kDefaultRepositoryTagRegex =
    R"(^(?P<major>\d+)\.(?P<minor>\d+)-(?P<year>\d{2})(?P<month>\d{2})(?P<day>\d{2}))"
    R"((?P<hour>\d{2})(?P<minute>\d{2})(?:-(?P<mvkFlavor>mvkx|mvks))?(?:-(?P<suffix>full))?$)";

// ---- records shared by several sections ---------------------------------------------------

// How a project or resource id is derived for a Kubernetes object.
struct IDConfiguration {
  std::string mode = "static";
  std::string id;
  std::string label;
  bool operator==(const IDConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"mode", &IDConfiguration::mode, json::kAlways,
                  "How the id is found: static, namespace, label, id, uid, inherit or "
                  "label_or_uid."},
      json::Field{"id", &IDConfiguration::id, json::kAlways, "The id used in static mode."},
      json::Field{"label", &IDConfiguration::label, json::kAlways,
                  "Label key whose value is the id in the label modes."},
  };
};

struct SPIFFEConfiguration {
  bool enabled = false;
  std::string trust_domain;
  std::string endpoint;
  std::string server_identity;
  std::vector<std::string> allowed_trust_domains;
  bool operator==(const SPIFFEConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &SPIFFEConfiguration::enabled, json::kAlways,
                  "Use SPIFFE workload identities for mutual TLS."},
      json::Field{"trust_domain", &SPIFFEConfiguration::trust_domain, json::kAlways,
                  "The agent's own SPIFFE trust domain."},
      json::Field{"endpoint", &SPIFFEConfiguration::endpoint, json::kAlways,
                  "Address of the SPIFFE Workload API, e.g. unix:///run/spire/agent.sock."},
      json::Field{"server_identity", &SPIFFEConfiguration::server_identity, json::kAlways,
                  "SPIFFE id the server must present."},
      json::Field{"allowed_trust_domains", &SPIFFEConfiguration::allowed_trust_domains,
                  json::kAlways, "Trust domains whose peers are accepted."},
  };
};

// A runner: the component that executes the server's requests against one
// database. Used at top level and per database by the on-premises and sidecar
// providers, which fill in the resource and runner ids.
struct RunnerConfiguration {
  bool enabled = false;
  std::string dispatcher_server = "localhost:6060";
  std::string resource_id;
  std::string runner_id;
  std::string resource_id_grpc_header = "x-resource-id";
  std::string runner_id_grpc_header = "x-runner-id";
  std::string local_dsn = kDefaultLocalDSN;
  std::string application_db_name;
  Duration heartbeat_interval = std::chrono::seconds(30);
  int32_t max_parallelism = 10;
  bool operator==(const RunnerConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &RunnerConfiguration::enabled, json::kAlways,
                  "Run a runner that executes the server's requests."},
      json::Field{"dispatcher_server", &RunnerConfiguration::dispatcher_server, json::kAlways,
                  "Address (host:port) of the dispatcher the runner connects to."},
      json::Field{"resource_id", &RunnerConfiguration::resource_id, json::kAlways,
                  "Resource id of the database the runner serves."},
      json::Field{"runner_id", &RunnerConfiguration::runner_id, json::kAlways,
                  "Id of this runner."},
      json::Field{"resource_id_grpc_header", &RunnerConfiguration::resource_id_grpc_header,
                  json::kAlways, "gRPC metadata header that carries the resource id."},
      json::Field{"runner_id_grpc_header", &RunnerConfiguration::runner_id_grpc_header,
                  json::kAlways, "gRPC metadata header that carries the runner id."},
      json::Field{"local_dsn", &RunnerConfiguration::local_dsn, json::kAlways,
                  "Connection string of the database the runner works on."},
      json::Field{"application_db_name", &RunnerConfiguration::application_db_name, json::kAlways,
                  "Name of the application database of the cluster."},
      json::Field{"heartbeat_interval", &RunnerConfiguration::heartbeat_interval, json::kAlways,
                  "Interval between the runner's heartbeats."},
      json::Field{"max_parallelism", &RunnerConfiguration::max_parallelism, json::kAlways,
                  "Most requests run at once (currently without effect)."},
  };
};

// ---- general --------------------------------------------------------------------------------

struct LoggingConfiguration {
  std::string level = "info";
  bool operator==(const LoggingConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"level", &LoggingConfiguration::level, json::kAlways,
                  "Log level: trace, debug, info, warn, error, fatal or panic."},
  };
};

// The service database. `dsn` wins; without it, a DSN is composed from the
// other keys when user name and password are set (see ComposeDSN).
struct DBSettings {
  std::string dsn;
  std::string hostname;
  int32_t port = 5432;
  std::string dbname;
  std::string username;
  std::string password;
  bool operator==(const DBSettings&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dsn", &DBSettings::dsn, json::kAlways,
                  "Connection string of the service database; overrides the keys below."},
      json::Field{"hostname", &DBSettings::hostname, json::kAlways,
                  "Host of the service database."},
      json::Field{"port", &DBSettings::port, json::kAlways, "Port of the service database."},
      json::Field{"dbname", &DBSettings::dbname, json::kAlways, "Name of the service database."},
      json::Field{"username", &DBSettings::username, json::kAlways,
                  "User name for the service database."},
      json::Field{"password", &DBSettings::password, json::kAlways,
                  "Password for the service database."},
  };
};

struct ClientConfiguration {
  std::string scope_grpc_header = "x-auth-scope";
  std::string access_key_grpc_header = "x-access-key";
  std::string default_scope = "sentrel-agent";
  Duration call_timeout = std::chrono::seconds(30);
  bool operator==(const ClientConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"scope_grpc_header", &ClientConfiguration::scope_grpc_header, json::kAlways,
                  "gRPC metadata header that carries the project scope."},
      json::Field{"access_key_grpc_header", &ClientConfiguration::access_key_grpc_header,
                  json::kAlways, "gRPC metadata header that carries the access key."},
      json::Field{"default_scope", &ClientConfiguration::default_scope, json::kAlways,
                  "Scope sent when neither the record nor the agent names a project."},
      json::Field{"call_timeout", &ClientConfiguration::call_timeout, json::kAlways,
                  "Deadline of each unary call to the server (one attempt of a retried one)."},
  };
};

struct HTTPConfiguration {
  int32_t listen_port = 8081;
  bool operator==(const HTTPConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"listen_port", &HTTPConfiguration::listen_port, json::kAlways,
                  "Port of the probe HTTP server."},
  };
};

struct ProbesConfiguration {
  std::string liveness_path = "/healthz";
  std::string readiness_path = "/readyz";
  bool operator==(const ProbesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"liveness_path", &ProbesConfiguration::liveness_path, json::kAlways,
                  "HTTP path of the liveness probe."},
      json::Field{"readiness_path", &ProbesConfiguration::readiness_path, json::kAlways,
                  "HTTP path of the readiness probe."},
  };
};

struct OTELPrometheusConfiguration {
  int32_t port = 8393;
  bool enabled = false;
  std::string namespace_;
  std::string cert_path;
  std::string key_path;
  std::string root_ca_path;
  bool disable_tls = false;
  bool operator==(const OTELPrometheusConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"port", &OTELPrometheusConfiguration::port, json::kAlways,
                  "Port of the embedded collector's Prometheus exporter."},
      json::Field{"enabled", &OTELPrometheusConfiguration::enabled, json::kAlways,
                  "Expose the collected metrics through a Prometheus exporter."},
      json::Field{"namespace", &OTELPrometheusConfiguration::namespace_, json::kAlways,
                  "Prefix of the exported metric names."},
      json::Field{"cert_path", &OTELPrometheusConfiguration::cert_path, json::kAlways,
                  "Path of the exporter's TLS certificate."},
      json::Field{"key_path", &OTELPrometheusConfiguration::key_path, json::kAlways,
                  "Path of the exporter's TLS private key."},
      json::Field{"root_ca_path", &OTELPrometheusConfiguration::root_ca_path, json::kAlways,
                  "Path of the CA certificate that verifies scraping clients."},
      json::Field{"disable_tls", &OTELPrometheusConfiguration::disable_tls, json::kAlways,
                  "Serve the exporter without TLS."},
  };
};

struct OTELTLSConfig {
  bool plaintext = false;
  std::string root_ca_path;
  bool operator==(const OTELTLSConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"plaintext", &OTELTLSConfig::plaintext, json::kAlways,
                  "Accept connections without TLS."},
      json::Field{"root_ca_path", &OTELTLSConfig::root_ca_path, json::kAlways,
                  "Path of the CA certificate that verifies senders."},
  };
};

struct OTELReceiverConfiguration {
  int32_t port = 0;
  int32_t http_port = 0;
  OTELTLSConfig tls;
  bool operator==(const OTELReceiverConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"port", &OTELReceiverConfiguration::port, json::kAlways,
                  "Port of the OTLP gRPC receiver; 0 for none."},
      json::Field{"http_port", &OTELReceiverConfiguration::http_port, json::kAlways,
                  "Port of the OTLP HTTP receiver; 0 for none."},
      json::Field{"tls", &OTELReceiverConfiguration::tls, json::kAlways,
                  "TLS settings of the receiver."},
  };
};

struct SQLMetricsConfig {
  std::vector<std::string> paths;
  Duration collection_interval{0};
  bool operator==(const SQLMetricsConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"paths", &SQLMetricsConfig::paths, json::kAlways,
                  "Metric definition files; built-in ones are named embed/<file>."},
      json::Field{"collection_interval", &SQLMetricsConfig::collection_interval, json::kAlways,
                  "Interval between collections of these metrics."},
  };
};

struct SQLMetricsConfiguration {
  bool disable_default = false;
  std::vector<SQLMetricsConfig> additional_configurations;
  bool operator==(const SQLMetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disable_default", &SQLMetricsConfiguration::disable_default, json::kAlways,
                  "Do not collect the built-in SQL metrics."},
      json::Field{"additional_configurations", &SQLMetricsConfiguration::additional_configurations,
                  json::kAlways, "Further SQL metric definitions, each with its own interval."},
  };
};

struct PushMetricsConfiguration {
  bool enabled = false;
  bool include_logs = false;
  int32_t port = 8392;
  std::string path = "/metrics";
  std::string push_endpoint;
  bool plaintext = false;
  bool insecure_skip_verify = false;
  std::string root_ca_path;
  bool debug = false;
  OTELPrometheusConfiguration prometheus;
  OTELReceiverConfiguration receiver;
  SQLMetricsConfiguration sql;
  bool operator==(const PushMetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &PushMetricsConfiguration::enabled, json::kAlways,
                  "Collect host and database metrics and serve them for pushing."},
      json::Field{"include_logs", &PushMetricsConfiguration::include_logs, json::kAlways,
                  "Also collect database log files."},
      json::Field{"port", &PushMetricsConfiguration::port, json::kAlways,
                  "Port of the internal push-metrics endpoint."},
      json::Field{"path", &PushMetricsConfiguration::path, json::kAlways,
                  "HTTP path of the internal push-metrics endpoint."},
      json::Field{"push_endpoint", &PushMetricsConfiguration::push_endpoint, json::kAlways,
                  "OTLP destination of the collected metrics; empty for none."},
      json::Field{"plaintext", &PushMetricsConfiguration::plaintext, json::kAlways,
                  "Push without TLS."},
      json::Field{"insecure_skip_verify", &PushMetricsConfiguration::insecure_skip_verify,
                  json::kAlways, "Do not verify the push destination's certificate."},
      json::Field{"root_ca_path", &PushMetricsConfiguration::root_ca_path, json::kAlways,
                  "Path of the CA certificate that verifies the push destination."},
      json::Field{"debug", &PushMetricsConfiguration::debug, json::kAlways,
                  "Also write the collected data to the log."},
      json::Field{"prometheus", &PushMetricsConfiguration::prometheus, json::kAlways,
                  "Prometheus exporter of the embedded collector."},
      json::Field{"receiver", &PushMetricsConfiguration::receiver, json::kAlways,
                  "OTLP receiver of the embedded collector."},
      json::Field{"sql", &PushMetricsConfiguration::sql, json::kAlways,
                  "Query-driven database metrics."},
  };
};

// Names of the modules whose usage is reported.
inline constexpr const char* kUsageModuleAll = "all";
inline constexpr const char* kUsageModuleVeldeManager = "velde_manager";
inline constexpr const char* kUsageModulePostgreSQL = "postgresql";
inline constexpr const char* kUsageModuleApps = "apps";
using UsageMetricsModule = std::string;

struct UsageHTTPOutputConfiguration {
  bool enabled = false;
  std::string url = "https://usage.sentrel.kvo.io/v1/usage";
  bool operator==(const UsageHTTPOutputConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &UsageHTTPOutputConfiguration::enabled, json::kAlways,
                  "Send usage reports over HTTPS."},
      json::Field{"url", &UsageHTTPOutputConfiguration::url, json::kAlways,
                  "Endpoint that receives the usage reports."},
  };
};

struct UsageFileOutputConfiguration {
  bool enabled = false;
  std::string path = "sentrel_usage.json";
  bool operator==(const UsageFileOutputConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &UsageFileOutputConfiguration::enabled, json::kAlways,
                  "Write usage reports to a file."},
      json::Field{"path", &UsageFileOutputConfiguration::path, json::kAlways,
                  "File that receives the usage reports."},
  };
};

struct UsageOutputConfiguration {
  UsageHTTPOutputConfiguration http;
  UsageFileOutputConfiguration file;
  bool operator==(const UsageOutputConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"http", &UsageOutputConfiguration::http, json::kAlways,
                  "Usage reports over HTTPS."},
      json::Field{"file", &UsageOutputConfiguration::file, json::kAlways,
                  "Usage reports to a local file."},
  };
};

struct UsageMetricsConfiguration {
  std::string company_code;
  Duration interval = std::chrono::hours(12);
  std::string velde_manager_installation;
  std::vector<UsageMetricsModule> modules = {kUsageModulePostgreSQL};
  UsageOutputConfiguration output;
  bool operator==(const UsageMetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"company_code", &UsageMetricsConfiguration::company_code, json::kAlways,
                  "Company code of the usage reports; usage is reported only when set."},
      json::Field{"interval", &UsageMetricsConfiguration::interval, json::kAlways,
                  "Interval between usage reports."},
      json::Field{"velde_manager_installation",
                  &UsageMetricsConfiguration::velde_manager_installation, json::kAlways,
                  "Installation name of the cluster manager whose usage is reported."},
      json::Field{"modules", &UsageMetricsConfiguration::modules, json::kAlways,
                  "Modules whose usage is reported: all or postgresql."},
      json::Field{"output", &UsageMetricsConfiguration::output, json::kAlways,
                  "Where usage reports go."},
  };
};

struct MetricsConfiguration {
  int32_t port = 9091;
  std::string path = "/metrics";
  PushMetricsConfiguration push;
  UsageMetricsConfiguration usage;
  bool operator==(const MetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"port", &MetricsConfiguration::port, json::kAlways,
                  "Port of the Prometheus endpoint; 0 or less for none."},
      json::Field{"path", &MetricsConfiguration::path, json::kAlways,
                  "HTTP path of the Prometheus endpoint."},
      json::Field{"push", &MetricsConfiguration::push, json::kAlways,
                  "Host and database metrics collected for pushing."},
      json::Field{"usage", &MetricsConfiguration::usage, json::kAlways,
                  "Usage telemetry of the agent."},
  };
};

struct SPIFFEIDControllerConfiguration {
  bool disabled = false;
  std::vector<std::string> cluster_spiffe_ids;
  bool operator==(const SPIFFEIDControllerConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &SPIFFEIDControllerConfiguration::disabled, json::kAlways,
                  "Do not run the ClusterSPIFFEID controller."},
      json::Field{"cluster_spiffe_ids", &SPIFFEIDControllerConfiguration::cluster_spiffe_ids,
                  json::kAlways, "Names of the ClusterSPIFFEID objects the controller keeps."},
  };
};

struct GeneralConfiguration {
  bool dev = false;
  LoggingConfiguration logging;
  DBSettings db;
  ClientConfiguration client;
  HTTPConfiguration http;
  ProbesConfiguration probes;
  MetricsConfiguration metrics;
  SPIFFEConfiguration spiffe;
  SPIFFEIDControllerConfiguration spiffeid_controller;
  bool operator==(const GeneralConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dev", &GeneralConfiguration::dev, json::kAlways,
                  "Development mode: human-readable log on standard output."},
      json::Field{"logging", &GeneralConfiguration::logging, json::kAlways, "Logging."},
      json::Field{"db", &GeneralConfiguration::db, json::kAlways, "The service database."},
      json::Field{"client", &GeneralConfiguration::client, json::kAlways,
                  "Settings of the agent's server clients."},
      json::Field{"http", &GeneralConfiguration::http, json::kAlways, "The probe HTTP server."},
      json::Field{"probes", &GeneralConfiguration::probes, json::kAlways,
                  "Liveness and readiness probes."},
      json::Field{"metrics", &GeneralConfiguration::metrics, json::kAlways, "The agent's metrics."},
      json::Field{"spiffe", &GeneralConfiguration::spiffe, json::kAlways,
                  "SPIFFE identity of the agent."},
      json::Field{"spiffeid_controller", &GeneralConfiguration::spiffeid_controller, json::kAlways,
                  "The ClusterSPIFFEID controller."},
  };
};

// ---- webhook --------------------------------------------------------------------------------

struct WebhookConfiguration {
  bool enabled = false;
  bool update_agents = false;
  std::string pg_socket_mount_name = "scratch-data";
  std::string pg_socket_mount_path = "/postgresql";
  std::string deployment_name = "kvo-sentrel-agent-k8s";
  std::string deployment_namespace = "kvo-sentrel-agent-k8s";
  std::string deployment_container_name = "agent";
  std::string access_key_secret_ref_pod_annotation;
  std::string access_key_secret_key_pod_annotation = "access-key";
  std::string path = "/inject-sentrel-agent";
  int32_t port = 9443;
  std::string certificate_dir_path = "/certs";
  std::string cluster_namespace;
  std::string cluster_selector;
  std::string schema_collection_selector;
  IDConfiguration project_id_configuration;
  IDConfiguration resource_id_configuration;
  std::string pod_metadata_projected_volume_path = "/podmeta";
  std::string agent_config_projected_volume_annotation =
      std::string(kOperatorDomain) + "/sentrel-config";
  bool operator==(const WebhookConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &WebhookConfiguration::enabled, json::kAlways,
                  "Run the webhook that injects the agent into database pods."},
      json::Field{"update_agents", &WebhookConfiguration::update_agents, json::kAlways,
                  "Also update agents already injected."},
      json::Field{"pg_socket_mount_name", &WebhookConfiguration::pg_socket_mount_name,
                  json::kAlways, "Volume that holds the database server's socket."},
      json::Field{"pg_socket_mount_path", &WebhookConfiguration::pg_socket_mount_path,
                  json::kAlways, "Mount path of the socket volume in the agent container."},
      json::Field{"deployment_name", &WebhookConfiguration::deployment_name, json::kAlways,
                  "Name of the agent's own Deployment."},
      json::Field{"deployment_namespace", &WebhookConfiguration::deployment_namespace,
                  json::kAlways, "Namespace of the agent's own Deployment."},
      json::Field{"deployment_container_name", &WebhookConfiguration::deployment_container_name,
                  json::kAlways, "Container of the Deployment whose image is injected."},
      json::Field{"access_key_secret_ref_pod_annotation",
                  &WebhookConfiguration::access_key_secret_ref_pod_annotation, json::kAlways,
                  "Pod annotation that names the Secret holding the access key."},
      json::Field{"access_key_secret_key_pod_annotation",
                  &WebhookConfiguration::access_key_secret_key_pod_annotation, json::kAlways,
                  "Pod annotation that names the key of the access key in that Secret."},
      json::Field{"path", &WebhookConfiguration::path, json::kAlways, "HTTP path of the webhook."},
      json::Field{"port", &WebhookConfiguration::port, json::kAlways, "HTTPS port of the webhook."},
      json::Field{"certificate_dir_path", &WebhookConfiguration::certificate_dir_path,
                  json::kAlways, "Directory of the webhook's TLS certificate and key."},
      json::Field{"cluster_namespace", &WebhookConfiguration::cluster_namespace, json::kAlways,
                  "Namespace whose injected pods update_agents refreshes; empty for all."},
      json::Field{"cluster_selector", &WebhookConfiguration::cluster_selector, json::kAlways,
                  "Label selector of the database clusters to inject into."},
      json::Field{"schema_collection_selector", &WebhookConfiguration::schema_collection_selector,
                  json::kAlways, "Label selector of the clusters whose schema is collected."},
      json::Field{"project_id_configuration", &WebhookConfiguration::project_id_configuration,
                  json::kAlways, "How an injected agent's project id is found."},
      json::Field{"resource_id_configuration", &WebhookConfiguration::resource_id_configuration,
                  json::kAlways, "How an injected agent's resource id is found."},
      json::Field{"pod_metadata_projected_volume_path",
                  &WebhookConfiguration::pod_metadata_projected_volume_path, json::kAlways,
                  "Mount path of the pod metadata volume in the injected agent."},
      json::Field{"agent_config_projected_volume_annotation",
                  &WebhookConfiguration::agent_config_projected_volume_annotation, json::kAlways,
                  "Pod annotation that carries the injected agent's configuration."},
  };
};

// ---- container ------------------------------------------------------------------------------

struct IstioConfiguration {
  bool enabled = false;
  bool operator==(const IstioConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &IstioConfiguration::enabled, json::kAlways,
                  "Prepare injected pods for the Istio sidecar."},
  };
};

// Settings of an injected agent: the top-level `container` section (what the
// webhook gives the agents it injects) and `provider.sidecar.container` (what
// an injected agent reads).
struct ContainerConfiguration {
  std::string sentrel_server;
  bool plaintext = false;
  SPIFFEConfiguration spiffe;
  IstioConfiguration istio;
  PushMetricsConfiguration push;
  std::string local_dsn = kDefaultLocalDSN;
  std::string resource_id;
  std::string schema_collection_selector;
  Duration schema_poll_interval = std::chrono::minutes(1);
  Duration settings_poll_interval = std::chrono::minutes(1);
  Duration force_update_interval = std::chrono::hours(1);
  std::string pod_metadata_projected_volume_path = "/podmeta";
  bool operator==(const ContainerConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"sentrel_server", &ContainerConfiguration::sentrel_server, json::kAlways,
                  "Server address for injected agents."},
      json::Field{"plaintext", &ContainerConfiguration::plaintext, json::kAlways,
                  "Injected agents talk to the server without TLS."},
      json::Field{"spiffe", &ContainerConfiguration::spiffe, json::kAlways,
                  "SPIFFE identity of injected agents."},
      json::Field{"istio", &ContainerConfiguration::istio, json::kAlways,
                  "Istio support of injected pods."},
      json::Field{"push", &ContainerConfiguration::push, json::kAlways,
                  "Push-metrics settings of injected agents."},
      json::Field{"local_dsn", &ContainerConfiguration::local_dsn, json::kAlways,
                  "Connection string of the local database server."},
      json::Field{"resource_id", &ContainerConfiguration::resource_id, json::kAlways,
                  "Resource id of the local database."},
      json::Field{"schema_collection_selector", &ContainerConfiguration::schema_collection_selector,
                  json::kAlways, "Label selector of the pods whose schema is collected."},
      json::Field{"schema_poll_interval", &ContainerConfiguration::schema_poll_interval,
                  json::kAlways, "Interval between schema checks."},
      json::Field{"settings_poll_interval", &ContainerConfiguration::settings_poll_interval,
                  json::kAlways, "Interval between settings checks."},
      json::Field{"force_update_interval", &ContainerConfiguration::force_update_interval,
                  json::kAlways, "Interval after which schema and settings are sent unchanged."},
      json::Field{"pod_metadata_projected_volume_path",
                  &ContainerConfiguration::pod_metadata_projected_volume_path, json::kAlways,
                  "Directory of the pod metadata files."},
  };
};

// ---- database entries -----------------------------------------------------------------------

struct DBSchemaFilter {
  std::string mode = "exclude";
  std::vector<std::string> names;
  bool operator==(const DBSchemaFilter&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"mode", &DBSchemaFilter::mode, json::kAlways,
                  "Whether the listed schemas are the only ones (include) or left out (exclude)."},
      json::Field{"names", &DBSchemaFilter::names, json::kAlways, "Schema names."},
  };
};

struct CollectSchemaConfig {
  bool enabled = false;
  Duration poll_interval = std::chrono::minutes(1);
  Duration force_update_interval = std::chrono::hours(1);
  DBSchemaFilter filter;
  bool operator==(const CollectSchemaConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &CollectSchemaConfig::enabled, json::kAlways,
                  "Collect this database's schema."},
      json::Field{"poll_interval", &CollectSchemaConfig::poll_interval, json::kAlways,
                  "Interval between schema checks."},
      json::Field{"force_update_interval", &CollectSchemaConfig::force_update_interval,
                  json::kAlways, "Interval after which the schema is sent unchanged."},
      json::Field{"filter", &CollectSchemaConfig::filter, json::kAlways,
                  "Which schemas are collected."},
  };
};

struct TableStreamingConfig {
  bool enabled = false;
  bool operator==(const TableStreamingConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &TableStreamingConfig::enabled, json::kAlways,
                  "If set, enable continuous table-level schema streaming for this database."},
  };
};

struct CollectSettingsConfig {
  bool enabled = false;
  Duration poll_interval = std::chrono::minutes(1);
  Duration force_update_interval = std::chrono::hours(1);
  bool operator==(const CollectSettingsConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &CollectSettingsConfig::enabled, json::kAlways,
                  "Collect this database's server settings."},
      json::Field{"poll_interval", &CollectSettingsConfig::poll_interval, json::kAlways,
                  "Interval between settings checks."},
      json::Field{"force_update_interval", &CollectSettingsConfig::force_update_interval,
                  json::kAlways, "Interval after which the settings are sent unchanged."},
  };
};

struct WaitStates {
  bool enabled = true;
  uint32_t buckets_count = 2;
  Duration bucket_duration = std::chrono::minutes(1);
  Duration bucket_offset = std::chrono::seconds(1);
  bool operator==(const WaitStates&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &WaitStates::enabled, json::kAlways, "Sample wait states."},
      json::Field{"buckets_count", &WaitStates::buckets_count, json::kAlways,
                  "Number of time buckets kept."},
      json::Field{"bucket_duration", &WaitStates::bucket_duration, json::kAlways,
                  "Length of one time bucket."},
      json::Field{"bucket_offset", &WaitStates::bucket_offset, json::kAlways,
                  "Delay after a bucket's end before it is sent."},
  };
};

struct QueryStats {
  bool enabled = true;
  uint32_t buckets_count = 2;
  Duration bucket_duration = std::chrono::minutes(1);
  bool operator==(const QueryStats&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &QueryStats::enabled, json::kAlways,
                  "Collect per-statement statistics."},
      json::Field{"buckets_count", &QueryStats::buckets_count, json::kAlways,
                  "Number of time buckets kept."},
      json::Field{"bucket_duration", &QueryStats::bucket_duration, json::kAlways,
                  "Length of one time bucket."},
  };
};

struct QueryTexts {
  bool enabled = true;
  Duration scraping_interval = std::chrono::minutes(2);
  Duration scraping_offset = std::chrono::seconds(1);
  Duration eviction_interval = std::chrono::minutes(30);
  int32_t cache_items_max = 200;
  bool operator==(const QueryTexts&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &QueryTexts::enabled, json::kAlways, "Collect statement texts."},
      json::Field{"scraping_interval", &QueryTexts::scraping_interval, json::kAlways,
                  "Interval between collections of statement texts."},
      json::Field{"scraping_offset", &QueryTexts::scraping_offset, json::kAlways,
                  "Delay of each collection after its interval starts."},
      json::Field{"eviction_interval", &QueryTexts::eviction_interval, json::kAlways,
                  "Interval between clean-ups of the statement text cache."},
      json::Field{"cache_items_max", &QueryTexts::cache_items_max, json::kAlways,
                  "Most statement texts kept in the cache."},
  };
};

struct Recommendations {
  bool enabled = true;
  Duration interval = std::chrono::minutes(10);
  bool operator==(const Recommendations&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &Recommendations::enabled, json::kAlways,
                  "Collect the data for tuning recommendations."},
      json::Field{"interval", &Recommendations::interval, json::kAlways,
                  "Interval between collections."},
  };
};

struct StatsCollectorConfiguration {
  bool enabled = true;
  WaitStates wait_states;
  Recommendations recommendations;
  QueryTexts query_texts;
  QueryStats query_stats;
  bool operator==(const StatsCollectorConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &StatsCollectorConfiguration::enabled, json::kAlways,
                  "Collect database activity statistics."},
      json::Field{"wait_states", &StatsCollectorConfiguration::wait_states, json::kAlways,
                  "Wait-state sampling."},
      json::Field{"recommendations", &StatsCollectorConfiguration::recommendations, json::kAlways,
                  "Data for tuning recommendations."},
      json::Field{"query_texts", &StatsCollectorConfiguration::query_texts, json::kAlways,
                  "Statement texts."},
      json::Field{"query_stats", &StatsCollectorConfiguration::query_stats, json::kAlways,
                  "Per-statement statistics."},
  };
};

struct DBMetricsConfiguration {
  bool disabled = false;
  std::vector<std::string> include_databases;
  std::vector<std::string> exclude_databases;
  StatsCollectorConfiguration stats;
  bool operator==(const DBMetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &DBMetricsConfiguration::disabled, json::kAlways,
                  "Collect no metrics of this database server."},
      json::Field{"include_databases", &DBMetricsConfiguration::include_databases, json::kAlways,
                  "Databases whose metrics are collected; empty for all."},
      json::Field{"exclude_databases", &DBMetricsConfiguration::exclude_databases, json::kAlways,
                  "Databases whose metrics are not collected."},
      json::Field{"stats", &DBMetricsConfiguration::stats, json::kAlways, "Activity statistics."},
  };
};

struct DBLogFilesConfiguration {
  std::vector<std::string> paths;
  bool operator==(const DBLogFilesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"paths", &DBLogFilesConfiguration::paths, json::kAlways,
                  "File patterns of the server's log files."},
  };
};

struct DBLogsConfiguration {
  bool disabled = false;
  std::string mode = "discover";
  DBLogFilesConfiguration file;
  bool operator==(const DBLogsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &DBLogsConfiguration::disabled, json::kAlways,
                  "Collect no log files of this database server."},
      json::Field{"mode", &DBLogsConfiguration::mode, json::kAlways,
                  "How log files are found: discover (from the server) or file (the paths below)."},
      json::Field{"file", &DBLogsConfiguration::file, json::kAlways, "Log files in file mode."},
  };
};

struct MNEXCollectorSwitch {
  bool enabled = false;
  bool operator==(const MNEXCollectorSwitch&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &MNEXCollectorSwitch::enabled, json::kAlways, "Run this collector."},
  };
};

struct MNEXCollector {
  Duration poll_interval = std::chrono::minutes(1);
  Duration full_refresh_interval = std::chrono::hours(1);
  MNEXCollectorSwitch knowledge_base_collector;
  MNEXCollectorSwitch pipeline_collector;
  MNEXCollectorSwitch model_collector;
  bool operator==(const MNEXCollector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"poll_interval", &MNEXCollector::poll_interval, json::kAlways,
                  "Interval between checks for changed AI resources."},
      json::Field{"full_refresh_interval", &MNEXCollector::full_refresh_interval, json::kAlways,
                  "Interval after which all AI resources are sent again."},
      json::Field{"knowledge_base_collector", &MNEXCollector::knowledge_base_collector,
                  json::kAlways, "Knowledge bases."},
      json::Field{"pipeline_collector", &MNEXCollector::pipeline_collector, json::kAlways,
                  "Pipelines."},
      json::Field{"model_collector", &MNEXCollector::model_collector, json::kAlways, "Models."},
  };
};

// One database on premises: a standalone database or a node of a cluster.
struct DBConfig {
  std::string resource_id;
  std::string dsn;
  std::string pg_bin_path;
  std::vector<std::string> tags;
  bool disable_host_association = false;
  bool skip_data_source = false;
  CollectSchemaConfig schema;
  TableStreamingConfig table_streaming;
  CollectSettingsConfig settings;
  DBMetricsConfiguration metrics;
  DBLogsConfiguration logs;
  MNEXCollector mnex_collector;
  bool operator==(const DBConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resource_id", &DBConfig::resource_id, json::kAlways,
                  "Resource id of the database (required)."},
      json::Field{"dsn", &DBConfig::dsn, json::kAlways,
                  "Connection string, as URL or key=value text (required)."},
      json::Field{"pg_bin_path", &DBConfig::pg_bin_path, json::kAlways,
                  "Optional path to the directory containing pg_dump and pg_dumpall binaries. "
                  "When set, overrides PATH lookup. Only valid for PostgreSQL DSNs."},
      json::Field{"tags", &DBConfig::tags, json::kAlways, "Tags of the database."},
      json::Field{"disable_host_association", &DBConfig::disable_host_association, json::kAlways,
                  "Do not report the database as running on this host."},
      json::Field{"skip_data_source", &DBConfig::skip_data_source, json::kAlways,
                  "Do not report the database as a data source."},
      json::Field{"schema", &DBConfig::schema, json::kAlways, "Schema collection."},
      json::Field{"table_streaming", &DBConfig::table_streaming, json::kAlways,
                  "Table-level schema streaming."},
      json::Field{"settings", &DBConfig::settings, json::kAlways, "Server settings collection."},
      json::Field{"metrics", &DBConfig::metrics, json::kAlways, "Database metrics."},
      json::Field{"logs", &DBConfig::logs, json::kAlways, "Log file collection."},
      json::Field{"mnex_collector", &DBConfig::mnex_collector, json::kAlways,
                  "Collection of AI resources."},
  };
};

struct ZVHConfig {
  std::string path;
  std::string cluster_name;
  bool operator==(const ZVHConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"path", &ZVHConfig::path, json::kAlways,
                  "Path or name of the failover manager's command-line tool."},
      json::Field{"cluster_name", &ZVHConfig::cluster_name, json::kAlways,
                  "The failover manager's name of the cluster."},
  };
};

struct MVKCluster {
  std::string cluster_name;
  std::string omra_database;
  bool operator==(const MVKCluster&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster_name", &MVKCluster::cluster_name, json::kAlways,
                  "Name of the distributed cluster."},
      json::Field{"omra_database", &MVKCluster::omra_database, json::kAlways,
                  "Database of the replication extension, used instead of the DSN's database."},
  };
};

// One cluster on premises. `zvh` and `mvk_cluster` are optional: collectors
// tell a cluster without the section from one with an empty section.
struct ClusterConfig {
  std::string resource_id;
  std::string name;
  std::vector<std::string> tags;
  std::string manager;
  std::optional<ZVHConfig> zvh;
  std::optional<MVKCluster> mvk_cluster;
  std::vector<DBConfig> nodes;
  bool operator==(const ClusterConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resource_id", &ClusterConfig::resource_id, json::kAlways,
                  "Resource id of the cluster (required)."},
      json::Field{"name", &ClusterConfig::name, json::kAlways, "Name of the cluster."},
      json::Field{"tags", &ClusterConfig::tags, json::kAlways, "Tags of the cluster."},
      json::Field{"manager", &ClusterConfig::manager, json::kAlways,
                  "Cluster manager: zvh, relvik, patroni, mvk or other."},
      json::Field{"zvh", &ClusterConfig::zvh, json::kAlways,
                  "Failover manager settings of a zvh cluster."},
      json::Field{"mvk_cluster", &ClusterConfig::mvk_cluster, json::kAlways,
                  "Settings of an mvk distributed cluster."},
      json::Field{"nodes", &ClusterConfig::nodes, json::kAlways,
                  "Databases of the cluster (required)."},
  };
};

struct HostMetricsConfiguration {
  bool disabled = false;
  bool operator==(const HostMetricsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &HostMetricsConfiguration::disabled, json::kAlways,
                  "Collect no metrics of this host."},
  };
};

struct HostConfig {
  std::string resource_id;
  std::vector<std::string> tags;
  HostMetricsConfiguration metrics;
  bool skip_data_source = false;
  bool operator==(const HostConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"resource_id", &HostConfig::resource_id, json::kAlways,
                  "Resource id of this host."},
      json::Field{"tags", &HostConfig::tags, json::kAlways, "Tags of this host."},
      json::Field{"metrics", &HostConfig::metrics, json::kAlways, "Host metrics."},
      json::Field{"skip_data_source", &HostConfig::skip_data_source, json::kAlways,
                  "Do not report this host as a data source."},
  };
};

// One database of the on-premises configuration with the cluster it belongs
// to. Standalone databases have the cluster id "<resource_id>-cluster" and an
// empty cluster type.
struct OnPremDB {
  std::string cluster_id;
  std::string cluster_type;
  DBConfig config;
  bool operator==(const OnPremDB&) const = default;
};

struct OnPremConfiguration {
  HostConfig host;
  std::vector<DBConfig> databases;
  std::vector<ClusterConfig> clusters;
  Duration poll_interval = std::chrono::minutes(5);
  RunnerConfiguration runner;
  int64_t schema_max_file_size = 300000000;
  int32_t schema_monitoring_batch_size = 300;
  int32_t schema_export_max_workers = 10;
  bool check_databases_DSN = false;
  std::string oracle_odbc_driver = "Oracle 21 ODBC driver";
  bool operator==(const OnPremConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"host", &OnPremConfiguration::host, json::kAlways, "This host."},
      json::Field{"databases", &OnPremConfiguration::databases, json::kAlways,
                  "Standalone databases."},
      json::Field{"clusters", &OnPremConfiguration::clusters, json::kAlways, "Database clusters."},
      json::Field{"poll_interval", &OnPremConfiguration::poll_interval, json::kAlways,
                  "Interval between reports of the databases and clusters."},
      json::Field{"runner", &OnPremConfiguration::runner, json::kAlways,
                  "Runners of the databases; enabled opens a stream per database."},
      json::Field{"schema_max_file_size", &OnPremConfiguration::schema_max_file_size, json::kAlways,
                  "Largest schema export, in bytes."},
      json::Field{"schema_monitoring_batch_size",
                  &OnPremConfiguration::schema_monitoring_batch_size, json::kAlways,
                  "Number of records to be processed in a batch for detecting schema changes."},
      json::Field{"schema_export_max_workers", &OnPremConfiguration::schema_export_max_workers,
                  json::kAlways, "Most schema exports run at once."},
      json::Field{"check_databases_DSN", &OnPremConfiguration::check_databases_DSN, json::kAlways,
                  "Test-connect every database at start-up and print the results."},
      json::Field{"oracle_odbc_driver", &OnPremConfiguration::oracle_odbc_driver, json::kAlways,
                  "ODBC driver that opens Oracle databases: its name in odbcinst.ini or the "
                  "path of its library."},
  };

  // Every configured database: first the standalone `databases` in order,
  // then every node of every cluster in order. Entries that skip the data
  // source are included.
  std::vector<OnPremDB> AllDatabases() const;

  // The clusters to monitor: a synthetic single-node cluster
  // "<resource_id>-cluster" (manager "other") per standalone database, then
  // the configured clusters in order.
  std::vector<ClusterConfig> AllClusters() const;
};

// ---- other providers ------------------------------------------------------------------------

struct KubernetesConfiguration {
  std::string cluster_selector;
  std::string namespace_;
  Duration poll_interval = std::chrono::minutes(5);
  // Absent: the agent's project id, and "<name>-<uid>" as resource id.
  std::optional<IDConfiguration> project_id_configuration;
  std::optional<IDConfiguration> resource_id_configuration;
  bool operator==(const KubernetesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster_selector", &KubernetesConfiguration::cluster_selector, json::kAlways,
                  "Label selector of the database clusters to report."},
      json::Field{"namespace", &KubernetesConfiguration::namespace_, json::kAlways,
                  "Namespace of the clusters to report; empty for all."},
      json::Field{"poll_interval", &KubernetesConfiguration::poll_interval, json::kAlways,
                  "Interval between reports."},
      json::Field{"project_id_configuration", &KubernetesConfiguration::project_id_configuration,
                  json::kAlways,
                  "How a cluster's project id is found; unset: the agent's project id."},
      json::Field{"resource_id_configuration", &KubernetesConfiguration::resource_id_configuration,
                  json::kAlways, "How a cluster's resource id is found; unset: its name and uid."},
  };
};

struct ApplianceConfiguration {
  std::string namespace_;
  Duration poll_interval = std::chrono::minutes(1);
  Duration refresh_interval = std::chrono::hours(24);
  bool operator==(const ApplianceConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"namespace", &ApplianceConfiguration::namespace_, json::kAlways,
                  "Namespace of the appliance (required)."},
      json::Field{"poll_interval", &ApplianceConfiguration::poll_interval, json::kAlways,
                  "Interval between reports."},
      json::Field{"refresh_interval", &ApplianceConfiguration::refresh_interval, json::kAlways,
                  "Interval after which everything is reported again."},
  };
};

struct AppDBConfiguration {
  std::string dsn;
  Duration poll_interval = std::chrono::minutes(1);
  Duration resync_interval = std::chrono::hours(24);
  Duration resync_jitter = std::chrono::minutes(10);
  std::vector<std::string> additional_enabled_projects;
  bool operator==(const AppDBConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dsn", &AppDBConfiguration::dsn, json::kAlways,
                  "Connection string of the application database (required)."},
      json::Field{"poll_interval", &AppDBConfiguration::poll_interval, json::kAlways,
                  "Interval between checks for changes."},
      json::Field{"resync_interval", &AppDBConfiguration::resync_interval, json::kAlways,
                  "Interval between full resynchronisations."},
      json::Field{"resync_jitter", &AppDBConfiguration::resync_jitter, json::kAlways,
                  "Random spread added to the resynchronisation interval."},
      json::Field{"additional_enabled_projects", &AppDBConfiguration::additional_enabled_projects,
                  json::kAlways, "Projects reported in addition to the enabled ones."},
  };
};

struct AWSConstantConfiguration {
  std::string project_id;
  std::vector<std::string> regions;
  std::vector<std::string> services = {"rds"};
  bool operator==(const AWSConstantConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"project_id", &AWSConstantConfiguration::project_id, json::kAlways,
                  "Project of the account (required in constant mode)."},
      json::Field{"regions", &AWSConstantConfiguration::regions, json::kAlways,
                  "Regions to discover."},
      json::Field{"services", &AWSConstantConfiguration::services, json::kAlways,
                  "Services to discover."},
  };
};

struct AWSConfiguration {
  std::string mode = "discover";
  AWSConstantConfiguration constant;
  std::string credentials_server;
  Duration poll_interval = std::chrono::minutes(5);
  std::vector<std::string> additional_enabled_projects;
  bool operator==(const AWSConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"mode", &AWSConfiguration::mode, json::kAlways,
                  "discover: accounts from the credentials service; constant: the one below."},
      json::Field{"constant", &AWSConfiguration::constant, json::kAlways,
                  "The account of constant mode."},
      json::Field{"credentials_server", &AWSConfiguration::credentials_server, json::kAlways,
                  "Address of the credentials service."},
      json::Field{"poll_interval", &AWSConfiguration::poll_interval, json::kAlways,
                  "Interval between discoveries."},
      json::Field{"additional_enabled_projects", &AWSConfiguration::additional_enabled_projects,
                  json::kAlways, "Projects reported in addition (currently without effect)."},
  };
};

struct SidecarConfiguration {
  RunnerConfiguration runner;
  ContainerConfiguration container;
  DBMetricsConfiguration metrics;
  MNEXCollector mnex_collector;
  bool operator==(const SidecarConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"runner", &SidecarConfiguration::runner, json::kAlways,
                  "Runner of the local database."},
      json::Field{"container", &SidecarConfiguration::container, json::kAlways,
                  "The local database and its pod."},
      json::Field{"metrics", &SidecarConfiguration::metrics, json::kAlways,
                  "Metrics of the local database."},
      json::Field{"mnex_collector", &SidecarConfiguration::mnex_collector, json::kAlways,
                  "Collection of AI resources of the local database."},
  };
};

struct ProviderConfiguration {
  OnPremConfiguration onprem;
  KubernetesConfiguration k8s;
  AppDBConfiguration appdb;
  AWSConfiguration aws;
  ApplianceConfiguration appliance;
  SidecarConfiguration sidecar;
  bool operator==(const ProviderConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"onprem", &ProviderConfiguration::onprem, json::kAlways,
                  "Databases and clusters on premises."},
      json::Field{"k8s", &ProviderConfiguration::k8s, json::kAlways,
                  "Database clusters in Kubernetes."},
      json::Field{"appdb", &ProviderConfiguration::appdb, json::kAlways,
                  "Resources recorded in the application database."},
      json::Field{"aws", &ProviderConfiguration::aws, json::kAlways, "Databases in AWS."},
      json::Field{"appliance", &ProviderConfiguration::appliance, json::kAlways,
                  "Clusters of an appliance."},
      json::Field{"sidecar", &ProviderConfiguration::sidecar, json::kAlways,
                  "The database of an injected agent."},
  };
};

// ---- agent ----------------------------------------------------------------------------------

struct BatchConfiguration {
  int32_t size = 100;
  bool disable_partitioning = false;
  bool operator==(const BatchConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"size", &BatchConfiguration::size, json::kAlways,
                  "Most records sent in one batch."},
      json::Field{"disable_partitioning", &BatchConfiguration::disable_partitioning, json::kAlways,
                  "Send records of different projects in one batch."},
  };
};

struct AgentConfig {
  std::string project_id;
  std::string access_key;
  std::vector<std::string> providers;
  std::vector<std::string> schema_providers;
  std::vector<std::string> settings_providers;
  BatchConfiguration batch;
  std::string sentrel_server;
  std::string sentrel_internal_server;
  std::string root_ca_path;
  bool tls_insecure = false;
  bool plaintext = false;
  Duration feature_flag_interval = std::chrono::minutes(10);
  // Whether `providers` names the ingestion provider `id`.
  bool RunsProvider(std::string_view id) const;
  bool operator==(const AgentConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"project_id", &AgentConfig::project_id, json::kAlways,
                  "Project the agent reports to when a record names none."},
      json::Field{"access_key", &AgentConfig::access_key, json::kAlways,
                  "Access key for the server; better given as SENTREL_AGENT_ACCESS_KEY."},
      json::Field{"providers", &AgentConfig::providers, json::kAlways,
                  "Ingestion providers to run, in order."},
      json::Field{"schema_providers", &AgentConfig::schema_providers, json::kAlways,
                  "Schema providers to run: sidecar-schema, onprem-schema."},
      json::Field{"settings_providers", &AgentConfig::settings_providers, json::kAlways,
                  "Settings providers to run: sidecar-settings, onprem-settings."},
      json::Field{"batch", &AgentConfig::batch, json::kAlways, "Batching of ingestion records."},
      json::Field{"sentrel_server", &AgentConfig::sentrel_server, json::kAlways,
                  "Server address; stdout only logs; empty runs standalone."},
      json::Field{"sentrel_internal_server", &AgentConfig::sentrel_internal_server, json::kAlways,
                  "Address of the server inside the cluster."},
      json::Field{"root_ca_path", &AgentConfig::root_ca_path, json::kAlways,
                  "Path of the CA certificate that verifies the server."},
      json::Field{"tls_insecure", &AgentConfig::tls_insecure, json::kAlways,
                  "Do not verify the server's certificate (unsafe)."},
      json::Field{"plaintext", &AgentConfig::plaintext, json::kAlways,
                  "Talk to the server without TLS (unsafe: sends the access key in clear)."},
      json::Field{"feature_flag_interval", &AgentConfig::feature_flag_interval, json::kAlways,
                  "Interval between feature flag fetches; at least 5m."},
  };
};

// ---- dispatcher -----------------------------------------------------------------------------

struct DispatcherInformersConfiguration {
  bool enabled = false;
  bool operator==(const DispatcherInformersConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &DispatcherInformersConfiguration::enabled, json::kAlways,
                  "Stream Kubernetes resources to the server."},
  };
};

struct DispatcherKubernetesConfiguration {
  DispatcherInformersConfiguration informers;
  bool in_cluster = false;
  bool operator==(const DispatcherKubernetesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"informers", &DispatcherKubernetesConfiguration::informers, json::kAlways,
                  "Resource streaming."},
      json::Field{"in_cluster", &DispatcherKubernetesConfiguration::in_cluster, json::kAlways,
                  "Use the internal server connection for the dispatch stream."},
  };
};

struct ResourceStreamSenderConfiguration {
  int64_t max_request_bytes = 3800000;
  Duration min_request_interval = std::chrono::seconds(1);
  Duration request_ack_timeout = std::chrono::minutes(2);
  Duration finalizer_removal_timeout = std::chrono::minutes(10);
  bool operator==(const ResourceStreamSenderConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"max_request_bytes", &ResourceStreamSenderConfiguration::max_request_bytes,
                  json::kAlways, "Most bytes of objects in one resynchronisation batch."},
      json::Field{"min_request_interval", &ResourceStreamSenderConfiguration::min_request_interval,
                  json::kAlways, "First pause before a failed resynchronisation is retried."},
      json::Field{"request_ack_timeout", &ResourceStreamSenderConfiguration::request_ack_timeout,
                  json::kAlways, "Wait for the acknowledgement of one batch."},
      json::Field{
          "finalizer_removal_timeout",
          &ResourceStreamSenderConfiguration::finalizer_removal_timeout, json::kAlways,
          "Time after deletion when a stream finalizer is removed unacknowledged; 0 never."},
  };
};

struct KubernetesFlavorConfiguration {
  std::string flavor = "KUBERNETES_FLAVOR_K8S";
  std::string provider = "KUBERNETES_PROVIDER_KIND";
  bool operator==(const KubernetesFlavorConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"flavor", &KubernetesFlavorConfiguration::flavor, json::kAlways,
                  "Kubernetes flavour reported to the server (enumerator name)."},
      json::Field{"provider", &KubernetesFlavorConfiguration::provider, json::kAlways,
                  "Kubernetes provider reported to the server (enumerator name)."},
  };
};

struct ScenariosConfiguration {
  std::string file_path;
  bool operator==(const ScenariosConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"file_path", &ScenariosConfiguration::file_path, json::kAlways,
                  "JSON file of the available installation scenarios."},
  };
};

struct CertificateIssuersConfiguration {
  bool enable_discovery = false;
  std::vector<std::string> additional_issuers;
  bool operator==(const CertificateIssuersConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enable_discovery", &CertificateIssuersConfiguration::enable_discovery,
                  json::kAlways, "Discover certificate issuers in the cluster."},
      json::Field{"additional_issuers", &CertificateIssuersConfiguration::additional_issuers,
                  json::kAlways, "Issuers offered in addition."},
  };
};

struct Repository {
  std::string name;
  std::string description;
  std::string tag_regex = kDefaultRepositoryTagRegex;
  bool operator==(const Repository&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &Repository::name, json::kAlways, "Repository name, matched exactly."},
      json::Field{"description", &Repository::description, json::kAlways,
                  "Description of the repository."},
      json::Field{"tag_regex", &Repository::tag_regex, json::kAlways,
                  "Regular expression of the tags to use; empty for all."},
  };
};

struct ImageRegistryConfiguration {
  std::string provider = "oci";
  std::string discovery_url;
  std::string url;
  std::string registry_prefix;
  std::string credentials_kubernetes_secret_name = "vtl-cred";
  std::string authentication_type = "token";
  bool allow_insecure = false;
  std::string ca_cert;
  std::vector<Repository> postgres_repositories;
  std::vector<Repository> ai_model_repositories;
  std::vector<Repository> drenn_repositories;
  bool operator==(const ImageRegistryConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"provider", &ImageRegistryConfiguration::provider, json::kAlways,
                  "Repository listing of the registry: oci or gitlab."},
      json::Field{"discovery_url", &ImageRegistryConfiguration::discovery_url, json::kAlways,
                  "Address to read repositories and tags from instead of url."},
      json::Field{"url", &ImageRegistryConfiguration::url, json::kAlways,
                  "The registry; image references name it (required)."},
      json::Field{"registry_prefix", &ImageRegistryConfiguration::registry_prefix, json::kAlways,
                  "Prefix of the repositories in the registry."},
      json::Field{"credentials_kubernetes_secret_name",
                  &ImageRegistryConfiguration::credentials_kubernetes_secret_name, json::kAlways,
                  "Secret with the registry credentials."},
      json::Field{"authentication_type", &ImageRegistryConfiguration::authentication_type,
                  json::kAlways,
                  "Registry authentication: none, basic, token or eks_managed_identity."},
      json::Field{"allow_insecure", &ImageRegistryConfiguration::allow_insecure, json::kAlways,
                  "Do not verify the registry's certificate (unsafe)."},
      json::Field{"ca_cert", &ImageRegistryConfiguration::ca_cert, json::kAlways,
                  "PEM file of further trusted certificate authorities."},
      json::Field{"postgres_repositories", &ImageRegistryConfiguration::postgres_repositories,
                  json::kAlways, "Repositories of database images."},
      json::Field{"ai_model_repositories", &ImageRegistryConfiguration::ai_model_repositories,
                  json::kAlways, "Repositories of AI model images."},
      json::Field{"drenn_repositories", &ImageRegistryConfiguration::drenn_repositories,
                  json::kAlways, "Repositories of drenn images."},
  };
};

struct ImageSetFilesConfiguration {
  std::vector<std::string> paths = {"/imageset/imageset.yaml"};
  bool operator==(const ImageSetFilesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"paths", &ImageSetFilesConfiguration::paths, json::kAlways,
                  "YAML files of image sets."},
  };
};

struct ImageSetDiscoveryConfiguration {
  ImageSetFilesConfiguration filepath;
  Duration interval = std::chrono::minutes(1);
  std::vector<std::string> operand_set_versions;
  ImageRegistryConfiguration registry;
  bool operator==(const ImageSetDiscoveryConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"filepath", &ImageSetDiscoveryConfiguration::filepath, json::kAlways,
                  "Image sets from files."},
      json::Field{"interval", &ImageSetDiscoveryConfiguration::interval, json::kAlways,
                  "Interval between discovery passes."},
      json::Field{"operand_set_versions", &ImageSetDiscoveryConfiguration::operand_set_versions,
                  json::kAlways, "Allowed operand-set versions of official images."},
      json::Field{"registry", &ImageSetDiscoveryConfiguration::registry, json::kAlways,
                  "The registry searched for images."},
  };
};

struct ImagesCapability {
  bool enable_discovery = false;
  std::string mode = "resourcestream";
  ImageSetDiscoveryConfiguration discovery;
  std::string configmap_name = "imageset";
  std::string pg_imageset_configmap_key = "imageset.yaml";
  std::string ai_model_imageset_configmap_key = "ai-model-imageset.yaml";
  std::string drenn_imageset_configmap_key = "drenn-imageset.yaml";
  bool operator==(const ImagesCapability&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enable_discovery", &ImagesCapability::enable_discovery, json::kAlways,
                  "Discover images in the registry."},
      json::Field{"mode", &ImagesCapability::mode, json::kAlways,
                  "How the image set is reported: resourcestream or heartbeat."},
      json::Field{"discovery", &ImagesCapability::discovery, json::kAlways, "Image discovery."},
      json::Field{"configmap_name", &ImagesCapability::configmap_name, json::kAlways,
                  "ConfigMap that holds the discovered image sets."},
      json::Field{"pg_imageset_configmap_key", &ImagesCapability::pg_imageset_configmap_key,
                  json::kAlways, "ConfigMap key of the database image set."},
      json::Field{"ai_model_imageset_configmap_key",
                  &ImagesCapability::ai_model_imageset_configmap_key, json::kAlways,
                  "ConfigMap key of the AI model image set."},
      json::Field{"drenn_imageset_configmap_key", &ImagesCapability::drenn_imageset_configmap_key,
                  json::kAlways, "ConfigMap key of the drenn image set."},
  };
};

struct ResourceLimitsDiscovery {
  std::string label_selector;
  bool operator==(const ResourceLimitsDiscovery&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"label_selector", &ResourceLimitsDiscovery::label_selector, json::kAlways,
                  "Label selector of the nodes considered; empty for all."},
  };
};

struct ResourceBallast {
  std::string memory = "400Mi";
  std::string cpu = "300m";
  bool operator==(const ResourceBallast&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"memory", &ResourceBallast::memory, json::kAlways,
                  "Memory subtracted from the largest node's (Kubernetes quantity)."},
      json::Field{"cpu", &ResourceBallast::cpu, json::kAlways,
                  "CPU subtracted from the largest node's (Kubernetes quantity)."},
  };
};

struct ResourceRange {
  std::string minimum;
  std::string maximum;
  bool operator==(const ResourceRange&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"minimum", &ResourceRange::minimum, json::kAlways,
                  "Smallest value offered (Kubernetes quantity)."},
      json::Field{"maximum", &ResourceRange::maximum, json::kAlways,
                  "Largest value offered (Kubernetes quantity)."},
  };
};

struct ResourceOverrides {
  ResourceRange memory;
  ResourceRange cpu;
  ResourceRange disk;
  bool operator==(const ResourceOverrides&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"memory", &ResourceOverrides::memory, json::kAlways, "Memory limits."},
      json::Field{"cpu", &ResourceOverrides::cpu, json::kAlways, "CPU limits."},
      json::Field{"disk", &ResourceOverrides::disk, json::kAlways, "Disk limits."},
  };
};

// The general overrides (`memory`, `cpu`, `disk`) and one set per cluster
// architecture.
struct ResourceLimitsOverrides {
  ResourceRange memory;
  ResourceRange cpu;
  ResourceRange disk;
  ResourceOverrides psr;
  ResourceOverrides analytics;
  ResourceOverrides mvk;
  ResourceOverrides oxu;
  bool operator==(const ResourceLimitsOverrides&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"memory", &ResourceLimitsOverrides::memory, json::kAlways, "Memory limits."},
      json::Field{"cpu", &ResourceLimitsOverrides::cpu, json::kAlways, "CPU limits."},
      json::Field{"disk", &ResourceLimitsOverrides::disk, json::kAlways, "Disk limits."},
      json::Field{"psr", &ResourceLimitsOverrides::psr, json::kAlways, "Limits of psr clusters."},
      json::Field{"analytics", &ResourceLimitsOverrides::analytics, json::kAlways,
                  "Limits of analytics clusters."},
      json::Field{"mvk", &ResourceLimitsOverrides::mvk, json::kAlways, "Limits of mvk clusters."},
      json::Field{"oxu", &ResourceLimitsOverrides::oxu, json::kAlways, "Limits of oxu clusters."},
  };
};

struct ResourceLimitsCapability {
  bool enable_discovery = false;
  ResourceLimitsDiscovery discovery;
  ResourceBallast ballast;
  ResourceLimitsOverrides overrides;
  bool operator==(const ResourceLimitsCapability&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enable_discovery", &ResourceLimitsCapability::enable_discovery, json::kAlways,
                  "Derive the limits from the cluster's nodes."},
      json::Field{"discovery", &ResourceLimitsCapability::discovery, json::kAlways,
                  "Node discovery."},
      json::Field{"ballast", &ResourceLimitsCapability::ballast, json::kAlways,
                  "Resources kept free on a node."},
      json::Field{"overrides", &ResourceLimitsCapability::overrides, json::kAlways,
                  "Limits that replace the discovered ones."},
  };
};

struct LoadBalancerCapability {
  bool private_enabled = false;
  bool public_enabled = false;
  bool allow_listing_enabled = false;
  bool custom_annotations_enabled = false;
  bool operator==(const LoadBalancerCapability&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"private_enabled", &LoadBalancerCapability::private_enabled, json::kAlways,
                  "Offer private load balancers."},
      json::Field{"public_enabled", &LoadBalancerCapability::public_enabled, json::kAlways,
                  "Offer public load balancers."},
      json::Field{"allow_listing_enabled", &LoadBalancerCapability::allow_listing_enabled,
                  json::kAlways, "Offer source address allow-lists on load balancers."},
      json::Field{"custom_annotations_enabled", &LoadBalancerCapability::custom_annotations_enabled,
                  json::kAlways, "Offer custom load balancer annotations."},
  };
};

struct NodePortCapability {
  bool enabled = false;
  bool allow_listing_enabled = false;
  bool operator==(const NodePortCapability&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &NodePortCapability::enabled, json::kAlways,
                  "Offer node-port services."},
      json::Field{"allow_listing_enabled", &NodePortCapability::allow_listing_enabled,
                  json::kAlways, "Offer source address allow-lists on node ports."},
  };
};

struct NetworkingCapability {
  LoadBalancerCapability load_balancer;
  NodePortCapability node_port;
  std::string domain;
  std::string provider;
  bool openshift = false;
  bool operator==(const NetworkingCapability&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"load_balancer", &NetworkingCapability::load_balancer, json::kAlways,
                  "Load-balancer services."},
      json::Field{"node_port", &NetworkingCapability::node_port, json::kAlways,
                  "Node-port services."},
      json::Field{"domain", &NetworkingCapability::domain, json::kAlways,
                  "Host that node-port routes report."},
      json::Field{"provider", &NetworkingCapability::provider, json::kAlways,
                  "Load-balancer provider."},
      json::Field{"openshift", &NetworkingCapability::openshift, json::kAlways,
                  "The cluster runs OpenShift."},
  };
};

struct TransparentDataEncryptionConfiguration {
  std::vector<std::string> methods;
  bool operator==(const TransparentDataEncryptionConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"methods", &TransparentDataEncryptionConfiguration::methods, json::kAlways,
                  "Offered methods: passphrase, aws_kms, gcp_kms, azure_kms, hashicorp_vault."},
  };
};

struct Toleration {
  std::string key;
  std::string operator_;
  std::string value;
  std::string effect;
  int64_t toleration_seconds = 0;
  bool operator==(const Toleration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"key", &Toleration::key, json::kAlways, "Taint key tolerated."},
      json::Field{"operator", &Toleration::operator_, json::kAlways,
                  "How the key is matched: Equal or Exists."},
      json::Field{"value", &Toleration::value, json::kAlways, "Taint value tolerated."},
      json::Field{"effect", &Toleration::effect, json::kAlways,
                  "Taint effect tolerated: NoSchedule, PreferNoSchedule or NoExecute."},
      json::Field{"tolerationSeconds", &Toleration::toleration_seconds, json::kAlways,
                  "Seconds a NoExecute taint is tolerated."},
  };
};

struct PgClusterTolerationsConfiguration {
  std::vector<Toleration> tolerations;
  bool operator==(const PgClusterTolerationsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tolerations", &PgClusterTolerationsConfiguration::tolerations, json::kAlways,
                  "Tolerations offered for database pods."},
  };
};

struct NodeSelectorLabel {
  std::string key;
  std::string value;
  bool operator==(const NodeSelectorLabel&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"key", &NodeSelectorLabel::key, json::kAlways, "Node label key."},
      json::Field{"value", &NodeSelectorLabel::value, json::kAlways, "Node label value."},
  };
};

struct PgClusterNodeSelectorConfiguration {
  std::vector<NodeSelectorLabel> node_selector;
  bool operator==(const PgClusterNodeSelectorConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"node_selector", &PgClusterNodeSelectorConfiguration::node_selector,
                  json::kAlways, "Node labels that database pods must match."},
  };
};

struct TopologySpreadConstraint {
  int32_t max_skew = 0;
  std::string topology_key;
  std::string when_unsatisfiable;
  std::optional<int32_t> min_domains;
  std::string pod_selector = "MatchDatabasePods";
  bool operator==(const TopologySpreadConstraint&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maxSkew", &TopologySpreadConstraint::max_skew, json::kAlways,
                  "Largest allowed difference of pod counts between domains."},
      json::Field{"topologyKey", &TopologySpreadConstraint::topology_key, json::kAlways,
                  "Node label whose values are the domains."},
      json::Field{"whenUnsatisfiable", &TopologySpreadConstraint::when_unsatisfiable, json::kAlways,
                  "DoNotSchedule or ScheduleAnyway."},
      json::Field{"minDomains", &TopologySpreadConstraint::min_domains, json::kAlways,
                  "Least number of eligible domains; unset for none."},
      json::Field{"podSelector", &TopologySpreadConstraint::pod_selector, json::kAlways,
                  "Pods counted: MatchDatabasePods or MatchAllPods."},
  };
};

struct TopologySpreadConstraintsConfiguration {
  std::vector<TopologySpreadConstraint> topology_spread_constraints;
  bool operator==(const TopologySpreadConstraintsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"topologySpreadConstraints",
                  &TopologySpreadConstraintsConfiguration::topology_spread_constraints,
                  json::kAlways, "Spread constraints offered for database pods."},
  };
};

struct VolumeSnapshotClass {
  std::string name;
  std::string storage_class_name;
  bool operator==(const VolumeSnapshotClass&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &VolumeSnapshotClass::name, json::kAlways,
                  "Name of the volume snapshot class."},
      json::Field{"storage_class_name", &VolumeSnapshotClass::storage_class_name, json::kAlways,
                  "Storage class whose volumes it snapshots."},
  };
};

struct StorageCapabilityConfiguration {
  bool enable_discovery = false;
  std::vector<std::string> storage_classes;
  std::vector<VolumeSnapshotClass> volume_snapshot_classes;
  bool operator==(const StorageCapabilityConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enable_discovery", &StorageCapabilityConfiguration::enable_discovery,
                  json::kAlways, "Discover storage classes in the cluster."},
      json::Field{"storage_classes", &StorageCapabilityConfiguration::storage_classes,
                  json::kAlways, "Storage classes offered."},
      json::Field{"volume_snapshot_classes",
                  &StorageCapabilityConfiguration::volume_snapshot_classes, json::kAlways,
                  "Volume snapshot classes offered."},
  };
};

struct ProvisioningCapabilityConfiguration {
  bool enabled = false;
  CertificateIssuersConfiguration certificate_issuers;
  ImagesCapability images;
  ResourceLimitsCapability resource_limits;
  NetworkingCapability networking;
  TransparentDataEncryptionConfiguration transparent_data_encryption;
  PgClusterTolerationsConfiguration pg_cluster_tolerations;
  PgClusterNodeSelectorConfiguration pg_cluster_node_selector;
  TopologySpreadConstraintsConfiguration topology_spread_constraints;
  std::string managed_by_label =
      std::string(kCloudServiceManagedResourceDomain) + "/managed-resource";
  StorageCapabilityConfiguration storage;
  bool operator==(const ProvisioningCapabilityConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &ProvisioningCapabilityConfiguration::enabled, json::kAlways,
                  "Offer database provisioning at this location."},
      json::Field{"certificate_issuers", &ProvisioningCapabilityConfiguration::certificate_issuers,
                  json::kAlways, "Certificate issuers."},
      json::Field{"images", &ProvisioningCapabilityConfiguration::images, json::kAlways,
                  "Container images."},
      json::Field{"resource_limits", &ProvisioningCapabilityConfiguration::resource_limits,
                  json::kAlways, "Resource limits of database pods."},
      json::Field{"networking", &ProvisioningCapabilityConfiguration::networking, json::kAlways,
                  "Ways to reach databases."},
      json::Field{"transparent_data_encryption",
                  &ProvisioningCapabilityConfiguration::transparent_data_encryption, json::kAlways,
                  "Transparent data encryption."},
      json::Field{"pg_cluster_tolerations",
                  &ProvisioningCapabilityConfiguration::pg_cluster_tolerations, json::kAlways,
                  "Tolerations of database pods."},
      json::Field{"pg_cluster_node_selector",
                  &ProvisioningCapabilityConfiguration::pg_cluster_node_selector, json::kAlways,
                  "Node selector of database pods."},
      json::Field{"topology_spread_constraints",
                  &ProvisioningCapabilityConfiguration::topology_spread_constraints, json::kAlways,
                  "Topology spread of database pods."},
      json::Field{"managed_by_label", &ProvisioningCapabilityConfiguration::managed_by_label,
                  json::kAlways, "Label key that marks objects managed by the server."},
      json::Field{"storage", &ProvisioningCapabilityConfiguration::storage, json::kAlways,
                  "Storage."},
  };
};

struct CapabilitiesConfiguration {
  ProvisioningCapabilityConfiguration provisioning;
  KubernetesFlavorConfiguration kubernetes_flavor;
  ScenariosConfiguration scenarios;
  bool operator==(const CapabilitiesConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"provisioning", &CapabilitiesConfiguration::provisioning, json::kAlways,
                  "What can be provisioned at this location."},
      json::Field{"kubernetes_flavor", &CapabilitiesConfiguration::kubernetes_flavor, json::kAlways,
                  "Kubernetes flavour and provider."},
      json::Field{"scenarios", &CapabilitiesConfiguration::scenarios, json::kAlways,
                  "Installation scenarios."},
  };
};

struct DispatcherConfiguration {
  bool enabled = false;
  std::string mode = "kubernetes";
  int32_t listen_port = 6060;
  std::string location_id;
  std::string resource_id_grpc_header = "x-resource-id";
  std::string runner_id_grpc_header = "x-runner-id";
  Duration heartbeat_interval = std::chrono::seconds(30);
  int32_t max_parallelism = 10;
  Duration force_reconnect_interval{0};
  DispatcherKubernetesConfiguration kubernetes;
  CapabilitiesConfiguration capabilities;
  ResourceStreamSenderConfiguration resource_stream;
  bool operator==(const DispatcherConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &DispatcherConfiguration::enabled, json::kAlways,
                  "Run the dispatcher that links runners to the server."},
      json::Field{"mode", &DispatcherConfiguration::mode, json::kAlways,
                  "kubernetes or standalone."},
      json::Field{"listen_port", &DispatcherConfiguration::listen_port, json::kAlways,
                  "Port on which runners connect."},
      json::Field{"location_id", &DispatcherConfiguration::location_id, json::kAlways,
                  "Id of the location this agent serves (required)."},
      json::Field{"resource_id_grpc_header", &DispatcherConfiguration::resource_id_grpc_header,
                  json::kAlways, "gRPC metadata header that carries a runner's resource id."},
      json::Field{"runner_id_grpc_header", &DispatcherConfiguration::runner_id_grpc_header,
                  json::kAlways, "gRPC metadata header that carries a runner's id."},
      json::Field{"heartbeat_interval", &DispatcherConfiguration::heartbeat_interval, json::kAlways,
                  "Interval between heartbeats to the server."},
      json::Field{"max_parallelism", &DispatcherConfiguration::max_parallelism, json::kAlways,
                  "Most requests handled at once (currently without effect)."},
      json::Field{"force_reconnect_interval", &DispatcherConfiguration::force_reconnect_interval,
                  json::kAlways, "Reopen the server stream after this long; 0 never."},
      json::Field{"kubernetes", &DispatcherConfiguration::kubernetes, json::kAlways,
                  "Kubernetes access of the dispatcher."},
      json::Field{"capabilities", &DispatcherConfiguration::capabilities, json::kAlways,
                  "What this location offers."},
      json::Field{"resource_stream", &DispatcherConfiguration::resource_stream, json::kAlways,
                  "Resynchronisation of streamed resources."},
  };
};

// ---- operator -------------------------------------------------------------------------------

struct NamespaceControllerConfiguration {
  bool disabled = false;
  std::string sentrel_access_key_secret_ref = "sentrel-access-key";
  std::string sentrel_access_key_secret_key = "access-key";
  std::string sentrel_ca_cert_secret_ref = "sentrel-server-ca";
  std::string sentrel_ca_cert_secret_key = "ca.crt";
  bool operator==(const NamespaceControllerConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &NamespaceControllerConfiguration::disabled, json::kAlways,
                  "Do not run the namespace controller."},
      json::Field{"sentrel_access_key_secret_ref",
                  &NamespaceControllerConfiguration::sentrel_access_key_secret_ref, json::kAlways,
                  "Secret that holds the access key."},
      json::Field{"sentrel_access_key_secret_key",
                  &NamespaceControllerConfiguration::sentrel_access_key_secret_key, json::kAlways,
                  "Key of the access key in that Secret."},
      json::Field{"sentrel_ca_cert_secret_ref",
                  &NamespaceControllerConfiguration::sentrel_ca_cert_secret_ref, json::kAlways,
                  "Secret that holds the server's CA certificate."},
      json::Field{"sentrel_ca_cert_secret_key",
                  &NamespaceControllerConfiguration::sentrel_ca_cert_secret_key, json::kAlways,
                  "Key of the CA certificate in that Secret."},
  };
};

struct ControllerSwitch {
  bool disabled = false;
  bool operator==(const ControllerSwitch&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"disabled", &ControllerSwitch::disabled, json::kAlways,
                  "Do not run this controller."},
  };
};

struct AgentOperator {
  bool enabled = false;
  NamespaceControllerConfiguration namespace_controller;
  ControllerSwitch sentrel_app_controller;
  ControllerSwitch external_service_controller;
  bool operator==(const AgentOperator&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &AgentOperator::enabled, json::kAlways,
                  "Run the agent's Kubernetes controllers."},
      json::Field{"namespace_controller", &AgentOperator::namespace_controller, json::kAlways,
                  "The namespace controller."},
      json::Field{"sentrel_app_controller", &AgentOperator::sentrel_app_controller, json::kAlways,
                  "The application and application route controllers."},
      json::Field{"external_service_controller", &AgentOperator::external_service_controller,
                  json::kAlways, "The external service controller."},
  };
};

// ---- the record -----------------------------------------------------------------------------

struct AgentConfiguration {
  GeneralConfiguration general;
  WebhookConfiguration webhook;
  ContainerConfiguration container;
  ProviderConfiguration provider;
  AgentConfig agent;
  DispatcherConfiguration dispatcher;
  RunnerConfiguration runner;
  AgentOperator operator_;
  bool operator==(const AgentConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"general", &AgentConfiguration::general, json::kAlways,
                  "Logging, probes, metrics and identity."},
      json::Field{"webhook", &AgentConfiguration::webhook, json::kAlways,
                  "The webhook that injects agents into database pods."},
      json::Field{"container", &AgentConfiguration::container, json::kAlways,
                  "Settings given to injected agents."},
      json::Field{"provider", &AgentConfiguration::provider, json::kAlways,
                  "Sources of the reported estate."},
      json::Field{"agent", &AgentConfiguration::agent, json::kAlways, "The agent and its server."},
      json::Field{"dispatcher", &AgentConfiguration::dispatcher, json::kAlways,
                  "The dispatcher between server and runners."},
      json::Field{"runner", &AgentConfiguration::runner, json::kAlways, "A stand-alone runner."},
      json::Field{"operator", &AgentConfiguration::operator_, json::kAlways,
                  "The agent's Kubernetes controllers."},
  };
};

// ---- records that other components take by value --------------------------------------------

// A key of a Kubernetes Secret.
struct SecretKeySelector {
  std::string name;
  std::string key;
  bool operator==(const SecretKeySelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &SecretKeySelector::name, json::kAlways, "Name of the Secret."},
      json::Field{"key", &SecretKeySelector::key, json::kAlways, "Key in the Secret."},
  };
};

// An object store that receives database backups.
struct ExternalBackupConfiguration {
  bool enabled = false;
  std::string destination_path = "s3://vtl-object-store";
  std::string endpoint_url;
  SecretKeySelector endpoint_ca;
  SecretKeySelector access_key_id;
  SecretKeySelector secret_access_key;
  bool operator==(const ExternalBackupConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &ExternalBackupConfiguration::enabled, json::kAlways,
                  "Back up to the external object store."},
      json::Field{"destination_path", &ExternalBackupConfiguration::destination_path, json::kAlways,
                  "Object store location of the backups."},
      json::Field{"endpoint_url", &ExternalBackupConfiguration::endpoint_url, json::kAlways,
                  "Endpoint of the object store."},
      json::Field{"endpoint_ca", &ExternalBackupConfiguration::endpoint_ca, json::kAlways,
                  "Secret key with the endpoint's CA certificate."},
      json::Field{"access_key_id", &ExternalBackupConfiguration::access_key_id, json::kAlways,
                  "Secret key with the access key id."},
      json::Field{"secret_access_key", &ExternalBackupConfiguration::secret_access_key,
                  json::kAlways, "Secret key with the secret access key."},
  };
};

// Certificate settings of operator clusters.
struct PGClusterCertConfiguration {
  std::string server_ca_cert_secret_name = "server-ca-key-pair";
  std::string client_ca_cert_secret_name = "client-ca-key-pair";
  std::string server_issuer_name = "server-ca-issuer";
  std::string client_issuer_name = "client-ca-issuer";
  std::string server_ca_cert_name;
  std::string client_ca_cert_name;
  std::string cluster_issuer_name;
  bool operator==(const PGClusterCertConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"server_ca_cert_secret_name",
                  &PGClusterCertConfiguration::server_ca_cert_secret_name, json::kAlways,
                  "Secret of the server CA key pair."},
      json::Field{"client_ca_cert_secret_name",
                  &PGClusterCertConfiguration::client_ca_cert_secret_name, json::kAlways,
                  "Secret of the client CA key pair."},
      json::Field{"server_issuer_name", &PGClusterCertConfiguration::server_issuer_name,
                  json::kAlways, "Issuer of server certificates."},
      json::Field{"client_issuer_name", &PGClusterCertConfiguration::client_issuer_name,
                  json::kAlways, "Issuer of client certificates."},
      json::Field{"server_ca_cert_name", &PGClusterCertConfiguration::server_ca_cert_name,
                  json::kAlways, "Certificate of the server CA."},
      json::Field{"client_ca_cert_name", &PGClusterCertConfiguration::client_ca_cert_name,
                  json::kAlways, "Certificate of the client CA."},
      json::Field{"cluster_issuer_name", &PGClusterCertConfiguration::cluster_issuer_name,
                  json::kAlways, "Cluster-wide issuer."},
  };
};

// Label keys that the agent puts on operator objects.
struct TQSAgentConfiguration {
  std::string label = std::string(kOperatorDomain) + "/sentrel";
  std::string project_id_label = std::string(kOperatorDomain) + "/sentrel-project-id";
  std::string resource_id_label = std::string(kOperatorDomain) + "/sentrel-resource-id";
  std::string schema_collection_label = std::string(kOperatorDomain) + "/sentrel-schema-collection";
  bool operator==(const TQSAgentConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"label", &TQSAgentConfiguration::label, json::kAlways,
                  "Label that marks objects the agent serves."},
      json::Field{"project_id_label", &TQSAgentConfiguration::project_id_label, json::kAlways,
                  "Label that carries the project id."},
      json::Field{"resource_id_label", &TQSAgentConfiguration::resource_id_label, json::kAlways,
                  "Label that carries the resource id."},
      json::Field{"schema_collection_label", &TQSAgentConfiguration::schema_collection_label,
                  json::kAlways, "Label that switches schema collection on."},
  };
};

struct ProvisioningConfiguration {
  TQSAgentConfiguration tqs_agent;
  bool operator==(const ProvisioningConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tqs_agent", &ProvisioningConfiguration::tqs_agent, json::kAlways,
                  "Labels of the agent on operator objects."},
  };
};

// ---- operations -----------------------------------------------------------------------------

// The value of the protocol's TransparentDataEncryptionMethod for a method
// name of the configuration; nullopt for an unknown name.
std::optional<int> TransparentDataEncryptionMethodProtobuf(std::string_view method);

// The service database DSN: `dsn` when set; otherwise, when user name and
// password are both set, "postgres://USER:PASSWORD@HOST:PORT/DBNAME" with user,
// password and database name percent-encoded (an IPv6 host in brackets); else
// empty.
std::string ComposeDSN(const DBSettings& db);

// Fills the settings that derive from others (the service database DSN). The
// loader calls it once after loading.
void ApplyDerivedSettings(AgentConfiguration& config);

// The agent's own namespace (environment variable POD_NAMESPACE); empty when
// unset.
std::string NamespaceFromEnv();

}  // namespace sentrel::config
