// The Pooler kind of the Postgres operator's API group: a pgBouncer pooler in
// front of one Cluster of the same namespace. Carried and applied as JSON
// like the other kinds of the group; the operations derive the Secret names,
// the authentication query and the resources a pooler uses (the fallbacks to
// its cluster's Secrets are the operator's, in
// carried/apis/postgres/pooler_operations.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/core/pod.h"
#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

inline constexpr const char* kDefaultPgBouncerAuthQuery =
    "SELECT usename, passwd FROM public.user_search($1)";

struct PgBouncerSpec {
  std::string pool_mode;
  std::optional<LocalObjectReference> server_tls_secret;
  std::optional<LocalObjectReference> server_ca_secret;
  std::optional<LocalObjectReference> client_ca_secret;
  std::optional<LocalObjectReference> client_tls_secret;
  std::optional<LocalObjectReference> auth_query_secret;
  std::string auth_query;
  std::map<std::string, std::string> parameters;
  std::vector<std::string> pg_hba;
  std::optional<bool> paused;

  bool IsPaused() const { return paused.value_or(false); }

  bool operator==(const PgBouncerSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"poolMode", &PgBouncerSpec::pool_mode, json::kOmitEmpty},
      json::Field{"serverTLSSecret", &PgBouncerSpec::server_tls_secret, json::kOmitEmpty},
      json::Field{"serverCASecret", &PgBouncerSpec::server_ca_secret, json::kOmitEmpty},
      json::Field{"clientCASecret", &PgBouncerSpec::client_ca_secret, json::kOmitEmpty},
      json::Field{"clientTLSSecret", &PgBouncerSpec::client_tls_secret, json::kOmitEmpty},
      json::Field{"authQuerySecret", &PgBouncerSpec::auth_query_secret, json::kOmitEmpty},
      json::Field{"authQuery", &PgBouncerSpec::auth_query, json::kOmitEmpty},
      json::Field{"parameters", &PgBouncerSpec::parameters, json::kOmitEmpty},
      json::Field{"pg_hba", &PgBouncerSpec::pg_hba, json::kOmitEmpty},
      json::Field{"paused", &PgBouncerSpec::paused, json::kOmitEmpty},
  };
};

// A pod template with the operator's reduced metadata.
struct PodTemplateSpec {
  Metadata metadata;
  core::PodSpec spec;

  bool operator==(const PodTemplateSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"metadata", &PodTemplateSpec::metadata},
      json::Field{"spec", &PodTemplateSpec::spec},
  };
};

struct PoolerMonitoringConfiguration {
  bool enable_pod_monitor = false;
  std::vector<RelabelConfig> pod_monitor_metric_relabelings;
  std::vector<RelabelConfig> pod_monitor_relabelings;

  bool operator==(const PoolerMonitoringConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enablePodMonitor", &PoolerMonitoringConfiguration::enable_pod_monitor,
                  json::kOmitEmpty},
      json::Field{"podMonitorMetricRelabelings",
                  &PoolerMonitoringConfiguration::pod_monitor_metric_relabelings, json::kOmitEmpty},
      json::Field{"podMonitorRelabelings", &PoolerMonitoringConfiguration::pod_monitor_relabelings,
                  json::kOmitEmpty},
  };
};

struct PoolerSpec {
  LocalObjectReference cluster;
  std::string type;
  std::optional<int32_t> instances;
  std::optional<PodTemplateSpec> template_;
  // Written as null when absent.
  std::optional<PgBouncerSpec> pgbouncer;
  // The Kubernetes DeploymentStrategy; null when absent.
  json::Json deployment_strategy;
  std::optional<PoolerMonitoringConfiguration> monitoring;
  std::optional<ServiceTemplateSpec> service_template;

  bool operator==(const PoolerSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"cluster", &PoolerSpec::cluster},
      json::Field{"type", &PoolerSpec::type, json::kOmitEmpty},
      json::Field{"instances", &PoolerSpec::instances, json::kOmitEmpty},
      json::Field{"template", &PoolerSpec::template_, json::kOmitEmpty},
      json::Field{"pgbouncer", &PoolerSpec::pgbouncer},
      json::Field{"deploymentStrategy", &PoolerSpec::deployment_strategy, json::kOmitEmpty},
      json::Field{"monitoring", &PoolerSpec::monitoring, json::kOmitEmpty},
      json::Field{"serviceTemplate", &PoolerSpec::service_template, json::kOmitEmpty},
  };
};

struct SecretVersion {
  std::string name;
  std::string version;

  bool operator==(const SecretVersion&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &SecretVersion::name, json::kOmitEmpty},
      json::Field{"version", &SecretVersion::version, json::kOmitEmpty},
  };
};

struct PgBouncerSecrets {
  SecretVersion auth_query;

  bool operator==(const PgBouncerSecrets&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"authQuery", &PgBouncerSecrets::auth_query},
  };
};

struct PoolerSecrets {
  SecretVersion client_tls;
  SecretVersion server_tls;
  SecretVersion server_ca;
  SecretVersion client_ca;
  std::optional<PgBouncerSecrets> pg_bouncer_secrets;

  bool operator==(const PoolerSecrets&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"clientTLS", &PoolerSecrets::client_tls},
      json::Field{"serverTLS", &PoolerSecrets::server_tls},
      json::Field{"serverCA", &PoolerSecrets::server_ca},
      json::Field{"clientCA", &PoolerSecrets::client_ca},
      json::Field{"pgBouncerSecrets", &PoolerSecrets::pg_bouncer_secrets, json::kOmitEmpty},
  };
};

struct PoolerStatus {
  std::optional<PoolerSecrets> secrets;
  int32_t instances = 0;

  bool operator==(const PoolerStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"secrets", &PoolerStatus::secrets, json::kOmitEmpty},
      json::Field{"instances", &PoolerStatus::instances, json::kOmitEmpty},
  };
};

struct Pooler {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PoolerSpec spec;
  PoolerStatus status;

  // The name of the section's reference when present (even empty), else the
  // fallback described with each.
  std::string GetAuthQuerySecretName() const;  // "<cluster>-pooler"
  std::string GetServerTLSSecretName() const;  // ""
  // `authQuery` when not empty, else kDefaultPgBouncerAuthQuery (also
  // without a pgbouncer section).
  std::string GetAuthQuery() const;
  // The pooler brings no authentication query, authentication-query Secret
  // or server TLS Secret of its own (references with empty names count as
  // absent here).
  bool IsAutomatedIntegration() const;
  // The pod-level resources of the template's pod spec, or empty ones.
  core::ResourceRequirements GetResourcesRequirements() const;

  bool operator==(const Pooler&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Pooler::type_meta, json::kInline},
      json::Field{"metadata", &Pooler::metadata},
      json::Field{"spec", &Pooler::spec},
      json::Field{"status", &Pooler::status},
  };
};

struct PoolerList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Written as null when absent.
  std::optional<std::vector<Pooler>> items;

  bool operator==(const PoolerList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PoolerList::type_meta, json::kInline},
      json::Field{"metadata", &PoolerList::metadata},
      json::Field{"items", &PoolerList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Pooler);
SENTREL_DECLARE_KIND_CODEC(PoolerList);

}  // namespace sentrel::apis::postgres
