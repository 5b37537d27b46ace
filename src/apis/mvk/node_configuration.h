// The configuration the distributed operator gives the Postgres operator
// clusters of an MVK group's nodes: `tqs` (TqsConfiguration) for the data
// nodes and `witness` (TqsBaseConfiguration) for the witnesses. Most fields
// pass operator-cluster settings through and reuse the operator's own
// records; Kubernetes core records the agent never reads (seccomp profile,
// projected volume, topology spread, env sources) stay raw JSON. Also the
// backup-plugin settings of the data nodes and the initdb options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/core/pod.h"
#include "apis/drenn/plugin_configuration.h"
#include "apis/mvk/connectivity.h"
#include "apis/postgres/backup_configuration.h"
#include "apis/postgres/bootstrap.h"
#include "apis/postgres/cluster.h"
#include "apis/postgres/cluster_spec.h"
#include "apis/postgres/postgres_configuration.h"
#include "apis/postgres/references.h"
#include "base/clock.h"
#include "base/json_codec.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// Seconds.
inline constexpr int32_t kDefaultMaxStartDelay = 3600;
inline constexpr int32_t kDefaultMaxStopDelay = 180;
inline constexpr int32_t kDefaultSmartShutdownTimeout = 15;

// `JoinMethod` texts.
inline constexpr std::string_view kJoinMethodPhysical = "physical";
inline constexpr std::string_view kJoinMethodLogical = "logical";

// Labels and annotations that the node objects inherit; also the group
// spec's `inheritedMetadata`.
struct InheritedMetadata {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;

  bool operator==(const InheritedMetadata&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"labels", &InheritedMetadata::labels, json::kOmitEmpty},
      json::Field{"annotations", &InheritedMetadata::annotations, json::kOmitEmpty},
  };
};

struct InitDBOptions {
  std::optional<bool> data_checksums;
  std::string encoding;
  std::string locale_collate;
  std::string locale_c_type;
  std::string locale;
  std::string locale_provider;
  std::string icu_locale;
  std::string icu_rules;
  std::string builtin_locale;
  // Megabytes.
  int64_t wal_segment_size = 0;

  bool operator==(const InitDBOptions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dataChecksums", &InitDBOptions::data_checksums, json::kOmitEmpty},
      json::Field{"encoding", &InitDBOptions::encoding, json::kOmitEmpty},
      json::Field{"localeCollate", &InitDBOptions::locale_collate, json::kOmitEmpty},
      json::Field{"localeCType", &InitDBOptions::locale_c_type, json::kOmitEmpty},
      json::Field{"locale", &InitDBOptions::locale, json::kOmitEmpty},
      json::Field{"localeProvider", &InitDBOptions::locale_provider, json::kOmitEmpty},
      json::Field{"icuLocale", &InitDBOptions::icu_locale, json::kOmitEmpty},
      json::Field{"icuRules", &InitDBOptions::icu_rules, json::kOmitEmpty},
      json::Field{"builtinLocale", &InitDBOptions::builtin_locale, json::kOmitEmpty},
      json::Field{"walSegmentSize", &InitDBOptions::wal_segment_size, json::kOmitEmpty},
  };
};

// Shared by data nodes and witnesses.
struct TqsBaseConfiguration {
  int32_t start_delay = 0;
  int32_t stop_delay = 0;
  std::optional<int32_t> smart_shutdown_timeout;
  postgres::StorageConfiguration storage;
  std::optional<postgres::StorageConfiguration> wal_storage;
  int32_t cluster_max_start_delay = 0;
  postgres::AffinityConfiguration affinity;
  core::ResourceRequirements resources;
  postgres::PostgresConfiguration postgresql;
  std::optional<postgres::MonitoringConfiguration> monitoring;
  std::string log_level;
  std::optional<postgres::ServiceAccountTemplate> service_account_template;
  std::vector<std::string> post_init_sql;
  std::vector<std::string> post_init_template_sql;
  std::vector<std::string> post_init_application_sql;
  std::optional<postgres::SQLRefs> post_init_application_sql_refs;
  std::optional<postgres::SQLRefs> post_init_template_sql_refs;
  std::optional<postgres::SQLRefs> post_init_sql_refs;
  // Kubernetes SeccompProfile; null when absent.
  json::Json seccomp_profile;
  InheritedMetadata metadata;
  std::optional<postgres::ManagedConfiguration> managed;
  // Kubernetes ProjectedVolumeSource; null when absent.
  json::Json projected_volume_template;
  std::vector<postgres::TablespaceConfiguration> tablespaces;
  // Kubernetes TopologySpreadConstraint, EnvVar and EnvFromSource records.
  std::vector<json::Json> topology_spread_constraints;
  std::vector<postgres::PluginConfiguration> plugins;
  std::optional<InitDBOptions> init_db_options;
  std::vector<json::Json> env;
  std::vector<json::Json> env_from;

  bool operator==(const TqsBaseConfiguration&) const = default;
  using B = TqsBaseConfiguration;
  static constexpr auto kFields = json::Fields{
      json::Field{"startDelay", &B::start_delay, json::kOmitEmpty},
      json::Field{"stopDelay", &B::stop_delay, json::kOmitEmpty},
      json::Field{"smartShutdownTimeout", &B::smart_shutdown_timeout, json::kOmitEmpty},
      json::Field{"storage", &B::storage},
      json::Field{"walStorage", &B::wal_storage, json::kOmitEmpty},
      json::Field{"clusterMaxStartDelay", &B::cluster_max_start_delay, json::kOmitEmpty},
      json::Field{"affinity", &B::affinity},
      json::Field{"resources", &B::resources},
      json::Field{"postgresql", &B::postgresql},
      json::Field{"monitoring", &B::monitoring, json::kOmitEmpty},
      json::Field{"logLevel", &B::log_level, json::kOmitEmpty},
      json::Field{"serviceAccountTemplate", &B::service_account_template, json::kOmitEmpty},
      json::Field{"postInitSQL", &B::post_init_sql, json::kOmitEmpty},
      json::Field{"postInitTemplateSQL", &B::post_init_template_sql, json::kOmitEmpty},
      json::Field{"postInitApplicationSQL", &B::post_init_application_sql, json::kOmitEmpty},
      json::Field{"postInitApplicationSQLRefs", &B::post_init_application_sql_refs,
                  json::kOmitEmpty},
      json::Field{"postInitTemplateSQLRefs", &B::post_init_template_sql_refs, json::kOmitEmpty},
      json::Field{"postInitSQLRefs", &B::post_init_sql_refs, json::kOmitEmpty},
      json::Field{"seccompProfile", &B::seccomp_profile, json::kOmitEmpty},
      json::Field{"metadata", &B::metadata},
      json::Field{"managed", &B::managed, json::kOmitEmpty},
      json::Field{"projectedVolumeTemplate", &B::projected_volume_template, json::kOmitEmpty},
      json::Field{"tablespaces", &B::tablespaces, json::kOmitEmpty},
      json::Field{"topologySpreadConstraints", &B::topology_spread_constraints, json::kOmitEmpty},
      json::Field{"plugins", &B::plugins, json::kOmitEmpty},
      json::Field{"initDBOptions", &B::init_db_options, json::kOmitEmpty},
      json::Field{"env", &B::env, json::kOmitEmpty},
      json::Field{"envFrom", &B::env_from, json::kOmitEmpty},
  };
};

// The backup plugin's per-cluster configuration template. Its `spec` is the
// template's own record: the object it produces is the backup-plugin
// group's PluginConfiguration.
struct PluginConfigurationSpec {
  std::string server_address;
  std::optional<drenn::Tier1PluginConfiguration> tier1;
  std::optional<drenn::Tier2PluginConfiguration> tier2;
  std::string server_secret_name;
  bool pprof = false;
  // The backup plugin's `ServerMode` text.
  std::string mode;
  // Kubernetes Container records, kept as they stand.
  std::vector<json::Json> containers;

  bool operator==(const PluginConfigurationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverAddress", &PluginConfigurationSpec::server_address},
      json::Field{"tier1", &PluginConfigurationSpec::tier1, json::kOmitEmpty},
      json::Field{"tier2", &PluginConfigurationSpec::tier2, json::kOmitEmpty},
      json::Field{"serverSecretName", &PluginConfigurationSpec::server_secret_name},
      json::Field{"pprof", &PluginConfigurationSpec::pprof, json::kOmitEmpty},
      json::Field{"mode", &PluginConfigurationSpec::mode},
      json::Field{"containers", &PluginConfigurationSpec::containers, json::kOmitEmpty},
  };
};

struct DrennPluginConfigTemplate {
  // Written as null when absent.
  std::optional<PluginConfigurationSpec> spec;
  Metadata metadata;

  bool operator==(const DrennPluginConfigTemplate&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"spec", &DrennPluginConfigTemplate::spec},
      json::Field{"metadata", &DrennPluginConfigTemplate::metadata},
  };
};

struct DrennConfig {
  DrennPluginConfigTemplate plugin_config_template;
  CertManagerTemplate client_cert_template;

  bool operator==(const DrennConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"pluginConfigTemplate", &DrennConfig::plugin_config_template},
      json::Field{"clientCertTemplate", &DrennConfig::client_cert_template},
  };
};

// The data nodes': the base keys at the same level, then the data-only keys.
struct TqsConfiguration {
  TqsBaseConfiguration base;
  int64_t postgres_uid = 0;
  int64_t postgres_gid = 0;
  // The `JoinMethod` text.
  std::string join_method;
  std::optional<bool> enable_superuser_access;
  std::optional<postgres::LocalObjectReference> superuser_secret;
  std::optional<DrennConfig> drenn;

  bool operator==(const TqsConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &TqsConfiguration::base, json::kInline},
      json::Field{"postgresUID", &TqsConfiguration::postgres_uid, json::kOmitEmpty},
      json::Field{"postgresGID", &TqsConfiguration::postgres_gid, json::kOmitEmpty},
      json::Field{"joinMethod", &TqsConfiguration::join_method, json::kOmitEmpty},
      json::Field{"enableSuperuserAccess", &TqsConfiguration::enable_superuser_access,
                  json::kOmitEmpty},
      json::Field{"superuserSecret", &TqsConfiguration::superuser_secret, json::kOmitEmpty},
      json::Field{"drenn", &TqsConfiguration::drenn, json::kOmitEmpty},
  };
};

// `startDelay` when above 0, else kDefaultMaxStartDelay.
int32_t GetMaxStartDelay(const TqsBaseConfiguration& c);
// `stopDelay` when above 0, else kDefaultMaxStopDelay.
int32_t GetMaxStopDelay(const TqsBaseConfiguration& c);
// The configured `smartShutdownTimeout` (0 included) when present, else
// kDefaultSmartShutdownTimeout; the record is not changed.
int32_t GetDefaultSmartShutDown(const TqsBaseConfiguration& c);
// True when strictly more than `clusterMaxStartDelay` seconds have passed
// since the cluster's creation. Unlike the delay getters above, the raw
// value is used: a delay of 0 (or below) counts as expired as soon as any
// time has passed. Nothing in the agent calls this.
bool IsClusterMaxStartDelayExpired(const TqsBaseConfiguration& c, const postgres::Cluster& cluster,
                                   const Clock& clock = RealClock());

SENTREL_DECLARE_KIND_CODEC(TqsBaseConfiguration);
SENTREL_DECLARE_KIND_CODEC(TqsConfiguration);

}  // namespace sentrel::apis::mvk
