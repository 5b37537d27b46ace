// The Postgres operator's configuration: default images, inheritance
// patterns, monitoring query sources, plugins and a few switches.
//
// There is no process-wide record: whoever needs the configuration builds it
// (`NewConfiguration()`: the defaults overridden by the environment variables
// of the table below, or `ReadConfigMap` for a ConfigMap's data) and hands it
// to the operations that read it, which take a `const Data&`. So the
// environment is read where the caller decides, and tests hand in their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "carried/apis/postgres/config_parser.h"
#include "carried/apis/postgres/inheritance.h"

namespace sentrel::apis::postgres::configuration {

// Node taints that mark a node as being drained, by default.
std::vector<std::string> DefaultDrainTaints();

struct Data : public InheritanceController {
  std::string webhook_cert_dir;
  std::string metrics_cert_dir;
  std::string plugin_socket_dir;
  std::string watch_namespace;
  std::string operator_namespace;
  std::string operator_pull_secret_name;
  std::string operator_image_name;
  std::string postgres_image_name;
  std::string pgbouncer_image_name;
  // Glob patterns of inherited annotation and label names.
  std::vector<std::string> inherited_annotations;
  std::vector<std::string> inherited_labels;
  std::string monitoring_queries_configmap;
  std::string monitoring_queries_secret;
  bool enable_instance_manager_inplace_updates = false;
  int64_t certificate_duration = 0;
  int64_t expiring_check_threshold = 0;
  bool create_any_service = false;
  int64_t clusters_rollout_delay = 0;
  int64_t instances_rollout_delay = 0;
  std::string include_plugins;
  bool enable_redwood_by_default = false;
  std::string external_backup_addon_configuration;
  bool enable_cluster_name_pooler_label = false;
  std::optional<int64_t> standby_tcp_user_timeout;
  std::string kubernetes_cluster_domain;
  std::vector<std::string> drain_taints;

  // Fills every member from `data` (a ConfigMap's data, may be null), the
  // environment and fresh defaults; see config_parser.h.
  void ReadConfigMap(const std::map<std::string, std::string>* data);

  // Whether a name matches one of the inherited patterns (shell-style globs,
  // see MatchGlob); malformed patterns are logged and skipped.
  bool IsAnnotationInherited(std::string_view name) const override;
  bool IsLabelInherited(std::string_view name) const override;

  Duration GetClustersRolloutDelay() const;
  Duration GetInstancesRolloutDelay() const;
  // `watch_namespace` split at ",", trimmed, empty items dropped.
  std::vector<std::string> WatchedNamespaces() const;
  // `include_plugins` split at ",", trimmed, empty items dropped; order and
  // duplicates kept.
  std::vector<std::string> GetIncludePlugins() const;

  bool operator==(const Data&) const = default;

  static constexpr auto kEnvFields = std::tuple{
      configparser::EnvField{"WEBHOOK_CERT_DIR", &Data::webhook_cert_dir, "WebhookCertDir"},
      configparser::EnvField{"METRICS_CERT_DIR", &Data::metrics_cert_dir, "MetricsCertDir"},
      configparser::EnvField{"PLUGIN_SOCKET_DIR", &Data::plugin_socket_dir, "PluginSocketDir"},
      configparser::EnvField{"WATCH_NAMESPACE", &Data::watch_namespace, "WatchNamespace"},
      configparser::EnvField{"OPERATOR_NAMESPACE", &Data::operator_namespace, "OperatorNamespace"},
      configparser::EnvField{"PULL_SECRET_NAME", &Data::operator_pull_secret_name,
                             "OperatorPullSecretName"},
      configparser::EnvField{"OPERATOR_IMAGE_NAME", &Data::operator_image_name,
                             "OperatorImageName"},
      configparser::EnvField{"POSTGRES_IMAGE_NAME", &Data::postgres_image_name,
                             "PostgresImageName"},
      configparser::EnvField{"PGBOUNCER_IMAGE_NAME", &Data::pgbouncer_image_name,
                             "PgbouncerImageName"},
      configparser::EnvField{"INHERITED_ANNOTATIONS", &Data::inherited_annotations,
                             "InheritedAnnotations"},
      configparser::EnvField{"INHERITED_LABELS", &Data::inherited_labels, "InheritedLabels"},
      configparser::EnvField{"MONITORING_QUERIES_CONFIGMAP", &Data::monitoring_queries_configmap,
                             "MonitoringQueriesConfigmap"},
      configparser::EnvField{"MONITORING_QUERIES_SECRET", &Data::monitoring_queries_secret,
                             "MonitoringQueriesSecret"},
      configparser::EnvField{"ENABLE_INSTANCE_MANAGER_INPLACE_UPDATES",
                             &Data::enable_instance_manager_inplace_updates,
                             "EnableInstanceManagerInplaceUpdates"},
      configparser::EnvField{"CERTIFICATE_DURATION", &Data::certificate_duration,
                             "CertificateDuration"},
      configparser::EnvField{"EXPIRING_CHECK_THRESHOLD", &Data::expiring_check_threshold,
                             "ExpiringCheckThreshold"},
      configparser::EnvField{"CREATE_ANY_SERVICE", &Data::create_any_service, "CreateAnyService"},
      configparser::EnvField{"CLUSTERS_ROLLOUT_DELAY", &Data::clusters_rollout_delay,
                             "ClustersRolloutDelay"},
      configparser::EnvField{"INSTANCES_ROLLOUT_DELAY", &Data::instances_rollout_delay,
                             "InstancesRolloutDelay"},
      configparser::EnvField{"INCLUDE_PLUGINS", &Data::include_plugins, "IncludePlugins"},
      configparser::EnvField{"ENABLE_REDWOOD_BY_DEFAULT", &Data::enable_redwood_by_default,
                             "EnableRedwoodByDefault"},
      configparser::EnvField{"EXTERNAL_BACKUP_ADDON_CONFIGURATION",
                             &Data::external_backup_addon_configuration,
                             "ExternalBackupAddonConfiguration"},
      configparser::EnvField{"ENABLE_CLUSTER_NAME_POOLER_LABEL",
                             &Data::enable_cluster_name_pooler_label,
                             "EnableClusterNamePoolerLabel"},
      configparser::EnvField{"STANDBY_TCP_USER_TIMEOUT", &Data::standby_tcp_user_timeout,
                             "StandbyTCPUserTimeout"},
      configparser::EnvField{"KUBERNETES_CLUSTER_DOMAIN", &Data::kubernetes_cluster_domain,
                             "KubernetesClusterDomain"},
      configparser::EnvField{"DRAIN_TAINTS", &Data::drain_taints, "DrainTaints"},
  };
};

// The defaults record: every member zero or empty except the images, the
// pull secret, the plugin socket directory, the certificate duration (90)
// and threshold (7), redwood by default and the pooler label (true), the
// cluster domain and the drain taints.
Data NewDefaultConfig();

// The defaults overridden by the environment (no ConfigMap).
Data NewConfiguration();

// Shell-style matching of a whole name: "*" any run of characters but "/",
// "?" one character but "/", "[...]" one character of a set or range ("^"
// first negates), "\" makes the next character literal. nullopt for a
// malformed pattern (unclosed class, empty class, dangling "\" or "-").
std::optional<bool> MatchGlob(std::string_view pattern, std::string_view name);

}  // namespace sentrel::apis::postgres::configuration
