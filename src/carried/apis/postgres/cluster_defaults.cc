/*
 * Completes a Cluster spec in one fixed sequence of steps, where later steps read what earlier
 * ones wrote: the image is settled before the Postgres parameters, which depend on the major
 * version, and the bootstrap section before the tablespace owners. Both public entry points run
 * the same sequence and differ in one flag, which reaches only the parameter generation. Presence
 * is tested before a record is created, so that user values survive and a repeated run finds
 * nothing left to fill. Failures to read the image version or the pinger annotation are caught
 * inside the step concerned, and the remaining steps still run.
 */
#include "carried/apis/postgres/cluster_defaults.h"

#include <algorithm>
#include <set>

#include "apis/postgres/keys.h"
#include "base/error.h"
#include "base/text.h"
#include "carried/apis/postgres/cluster_operations.h"
#include "carried/apis/postgres/inheritance.h"
#include "carried/apis/postgres/pg_configuration.h"

namespace sentrel::apis::postgres {

namespace {

// The annotation `key` exists with exactly `value`.
bool AnnotationIs(const Cluster& c, const std::string& key, std::string_view value) {
  // The comparison is exact and case-sensitive, so "Disabled" does not count as "disabled", and a
  // missing annotation never matches.
  auto it = c.metadata.annotations.find(key);
  return it != c.metadata.annotations.end() && it->second == value;
}

// Takes the spellings that Go's strconv.ParseBool takes. Anything else, such as "yes" or "tRUE",
// gives nullopt, so the caller can tell unreadable text from false.
std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

// Being noreturn lets callers end a branch with this call and need no return value after it.
[[noreturn]] void UnmarshalError(const std::string& problem) {
  throw Error("while unmarshalling pinger config: " + problem);
}

// Accepts JSON integers only: 1.5 is a number but not an integer and is refused. Negative integers
// pass through unchanged.
int64_t TimeoutValue(const json::Json& v, std::string_view key) {
  if (v.is_number_integer()) {
    // Non-negative integers are held as unsigned 64-bit values. Without this test
    // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      UnmarshalError(std::string("value out of range for ") + std::string(key));
    return v.get<int64_t>();
  }
  UnmarshalError(std::string("cannot read ") + v.type_name() + " as the integer " +
                 std::string(key));
}

// Shared by the three bootstrap kinds. The database has to be settled first because the owner is
// copied from it: an empty pair becomes "app" and "app", and a database "shop" gives the owner
// "shop". With default_database false and no database given, both stay empty.
template <typename T>
void DefaultDatabaseAndOwner(T& b, bool default_database) {
  if (default_database && b.database.empty()) b.database = kDefaultApplicationDatabase;
  if (b.owner.empty()) b.owner = b.database;
}

void DefaultBootstrap(Cluster& c) {
  auto& spec = c.spec;
  // The test matters because emplace on a filled optional would throw away what the user wrote.
  if (!spec.bootstrap) spec.bootstrap.emplace();
  const bool defaulter_disabled =
      AnnotationIs(c, OperatorKey(kDatabaseDefaulterAnnotationName), "disabled");
  BootstrapConfiguration& b = *spec.bootstrap;
  // Recovery is looked at before pg_basebackup, and an initdb section is created only when neither
  // is there. Encoding and locale are therefore filled for initdb alone.
  if (b.recovery) {
    DefaultDatabaseAndOwner(*b.recovery, !defaulter_disabled);
  } else if (b.pg_basebackup) {
    DefaultDatabaseAndOwner(*b.pg_basebackup, !defaulter_disabled);
  } else {
    if (!b.initdb) b.initdb.emplace();
    BootstrapInitDB& initdb = *b.initdb;
    // A monolith import gets no default database, just as with the disabling annotation. A
    // database the user did name still becomes the owner, and encoding and locale are filled as
    // usual.
    const bool monolith = initdb.import && initdb.import->type == kMonolithSnapshotType;
    DefaultDatabaseAndOwner(initdb, !defaulter_disabled && !monolith);
    if (initdb.encoding.empty()) initdb.encoding = kDefaultEncoding;
    if (initdb.locale_collate.empty()) initdb.locale_collate = kDefaultLocale;
    if (initdb.locale_c_type.empty()) initdb.locale_c_type = kDefaultLocale;
  }
}

void DefaultPostgresParameters(const Context& ctx, Cluster& c, bool preserve_fixed,
                               const configuration::Data& config) {
  int major;
  try {
    // Only the version lookup is inside the try block. An error from the generation further down,
    // such as an ended context, therefore reaches the caller.
    major = GetPostgresqlMajorVersion(c, config);
  } catch (const Error&) {
    return;  // an unreadable image leaves the parameters as they are
  }
  ConfigurationInfo info;
  info.settings = &TqsConfigurationSettings();
  info.major_version = major;
  info.user_settings = c.spec.postgresql.parameters;
  info.is_replica_cluster = IsReplica(c);
  info.preserve_fixed_settings_from_user = preserve_fixed;
  info.is_wal_archiving_disabled =
      AnnotationIs(c, OperatorKey(kSkipWalArchivingAnnotationName), "enabled");
  info.is_alter_system_enabled = c.spec.postgresql.enable_alter_system;
  // The generated map replaces the old one entirely, so a user setting survives only if the
  // generation carried it over. This is how the flag decides whether the user's fixed parameters
  // stay.
  c.spec.postgresql.parameters =
      CreatePostgresqlConfiguration(ctx, info).GetConfigurationParameters();
}

void DefaultMonitoring(Cluster& c, const configuration::Data& config) {
  auto& spec = c.spec;
  // Returning before the record is created leaves the monitoring section exactly as the user wrote
  // it.
  if (spec.monitoring && spec.monitoring->disable_default_queries.value_or(false)) return;
  if (!spec.monitoring) spec.monitoring.emplace();
  MonitoringConfiguration& m = *spec.monitoring;
  // Generic because it is applied to both ConfigMap and Secret selectors. It compares the name
  // alone, so a user entry with the default name and another key also counts as present.
  auto named = [](const auto& ref) { return ref.local.name == kDefaultMonitoringQueriesName; };
  // The configured name acts only as a switch: non-empty means the default is wanted, while the
  // reference itself uses the fixed default name and key.
  if (!config.monitoring_queries_configmap.empty() &&
      std::none_of(m.custom_queries_config_map.begin(), m.custom_queries_config_map.end(), named)) {
    ConfigMapKeySelector ref;
    ref.local.name = kDefaultMonitoringQueriesName;
    ref.key = kDefaultMonitoringQueriesKey;
    // The default goes to the front, ahead of the user's own entries, whose order is kept.
    m.custom_queries_config_map.insert(m.custom_queries_config_map.begin(), ref);
  }
  // Decided separately from the ConfigMap, so one list may receive the default while the other
  // does not.
  if (!config.monitoring_queries_secret.empty() &&
      std::none_of(m.custom_queries_secret.begin(), m.custom_queries_secret.end(), named)) {
    SecretKeySelector ref;
    ref.local.name = kDefaultMonitoringQueriesName;
    ref.key = kDefaultMonitoringQueriesKey;
    m.custom_queries_secret.insert(m.custom_queries_secret.begin(), ref);
  }
}

void DefaultProbes(Cluster& c) {
  auto& spec = c.spec;
  if (!spec.probes) spec.probes.emplace();
  if (!spec.probes->liveness) spec.probes->liveness.emplace();
  LivenessProbe& liveness = *spec.probes->liveness;
  // Three sources in falling priority: a check already in the spec, the annotation, then the
  // built-in default. The annotation is not even read when the spec has a check.
  if (!liveness.isolation_check) {
    try {
      if (auto pinger = NewLivenessPingerConfigFromAnnotations(c.metadata.annotations))
        liveness.isolation_check = *pinger;
    } catch (const Error&) {
      // An unreadable annotation gives way to the default check.
    }
  }
  // Reached with no check both when the annotation is absent and when it could not be read, so
  // either way the check ends up enabled with timeouts of 1000.
  if (!liveness.isolation_check) {
    IsolationCheckConfiguration check;
    check.enabled = true;
    check.request_timeout = kDefaultIsolationCheckTimeout;
    check.connection_timeout = kDefaultIsolationCheckTimeout;
    liveness.isolation_check = check;
  }
}

void Run(const Context& ctx, Cluster& c, bool preserve_fixed, const configuration::Data& config) {
  auto& spec = c.spec;

  // 1. Image.
  if (spec.image_name.empty() && !spec.image_catalog_ref)
    spec.image_name = config.postgres_image_name;

  // 2. Replication slots.
  if (!spec.replication_slots) spec.replication_slots.emplace();
  {
    auto& slots = *spec.replication_slots;
    if (!slots.high_availability) slots.high_availability.emplace();
    // Only an unset value is filled; an explicit false keeps the high-availability slots turned
    // off.
    if (!slots.high_availability->enabled) slots.high_availability->enabled = true;
    if (slots.high_availability->slot_prefix.empty())
      slots.high_availability->slot_prefix = GetSlotPrefix(std::nullopt);
    // The interval is a plain number, so zero means unset here and a user's 0 also becomes 30.
    if (slots.update_interval == 0) slots.update_interval = 30;
    // Completes a record the user began. A missing record is left for step 12.
    if (slots.synchronize_replicas && !slots.synchronize_replicas->enabled)
      slots.synchronize_replicas->enabled = true;
  }

  // 3. Bootstrap.
  DefaultBootstrap(c);

  // 4-7.
  if (!spec.enable_superuser_access) spec.enable_superuser_access = false;
  // An unset switch counts as on. With an explicit false the type stays empty.
  if (spec.affinity.enable_pod_anti_affinity.value_or(true) &&
      spec.affinity.pod_anti_affinity_type.empty())
    spec.affinity.pod_anti_affinity_type = kPodAntiAffinityTypePreferred;
  if (spec.primary_update_method.empty()) spec.primary_update_method = kPrimaryUpdateMethodRestart;
  // A missing backup section is not created; only an existing one gets a target.
  if (spec.backup && spec.backup->target.empty()) spec.backup->target = kBackupTargetPreferStandby;

  // 8. Postgres parameters.
  DefaultPostgresParameters(ctx, c, preserve_fixed, config);

  // 9-11.
  if (spec.log_level.empty()) spec.log_level = kDefaultLogLevel;
  if (!spec.enable_pdb) spec.enable_pdb = true;
  DefaultMonitoring(c, config);

  // 12. Replication slots again: the synchronisation record is made here
  // (the high-availability one by step 2 already).
  if (!spec.replication_slots->high_availability) {
    ReplicationSlotsHAConfiguration ha;
    ha.enabled = true;
    ha.slot_prefix = GetSlotPrefix(std::nullopt);
    spec.replication_slots->high_availability = ha;
  }
  if (!spec.replication_slots->synchronize_replicas) {
    SynchronizeReplicasConfiguration sync;
    sync.enabled = true;
    spec.replication_slots->synchronize_replicas = sync;
  }

  // 13. Tablespace owners.
  if (!spec.tablespaces.empty()) {
    // Reads the owner that step 3 may just have filled in, so it has to come later. The fallback
    // covers a cluster whose application owner is still empty.
    std::string owner = GetApplicationDatabaseOwner(c);
    if (owner.empty()) owner = kDefaultTablespaceOwner;
    for (auto& t : spec.tablespaces)
      if (t.owner.name.empty()) t.owner.name = owner;
  }

  // 14. Data durability.
  if (spec.postgresql.synchronous && spec.postgresql.synchronous->data_durability.empty())
    spec.postgresql.synchronous->data_durability = kDataDurabilityRequired;

  // 15. Included plugins.
  {
    std::set<std::string> present;
    for (const auto& p : spec.plugins) present.insert(p.name);
    for (const auto& name : config.GetIncludePlugins()) {
      // Matched by name alone, and an existing entry is left as it is, so a plugin the user has
      // disabled stays disabled.
      if (present.count(name) != 0) continue;
      PluginConfiguration p;
      p.name = name;
      p.enabled = true;
      spec.plugins.push_back(std::move(p));
    }
  }

  // 16. Probes.
  DefaultProbes(c);

  // 17. Failover quorum from its alpha annotation.
  if (auto it = c.metadata.annotations.find(AlphaOperatorKey(kFailoverQuorumAnnotationName));
      it != c.metadata.annotations.end()) {
    std::optional<bool> value = ParseBoolText(it->second);
    // A readable annotation overwrites the field even when the user set it. Without a synchronous
    // section it has no effect, and none is created for it.
    if (value && spec.postgresql.synchronous) spec.postgresql.synchronous->failover_quorum = *value;
  }

  // 18. The QUON initdb default.
  if (spec.bootstrap && spec.bootstrap->initdb && IsQUONImage(c) &&
      !spec.bootstrap->initdb->redwood)
    spec.bootstrap->initdb->redwood = config.enable_redwood_by_default;
}

}  // namespace

void Default(const Context& ctx, Cluster& cluster, const configuration::Data& config) {
  Run(ctx, cluster, true, config);
}

void SetDefaults(const Context& ctx, Cluster& cluster, const configuration::Data& config) {
  Run(ctx, cluster, false, config);
}

std::optional<IsolationCheckConfiguration> NewLivenessPingerConfigFromAnnotations(
    const std::map<std::string, std::string>& annotations) {
  auto it = annotations.find(AlphaOperatorKey(kLivenessPingerAnnotationName));
  if (it == annotations.end()) return std::nullopt;
  std::optional<json::Json> j = ParseAnnotationJson(it->second);
  if (!j) UnmarshalError("the value is not JSON within the annotation bounds");
  IsolationCheckConfiguration config;
  // A JSON null is treated like an empty object and so fails below on the missing enabled field,
  // not as a malformed value.
  if (!j->is_null()) {
    if (!j->is_object())
      UnmarshalError(std::string("cannot read ") + j->type_name() +
                     " as the pinger configuration object");
    for (auto e = j->begin(); e != j->end(); ++e) {
      const json::Json& v = e.value();
      // Unknown keys are ignored. When two keys differ only in case, the one visited later
      // decides.
      if (AsciiEqualFold(e.key(), "enabled")) {
        // A null clears a value set by an earlier spelling of the key, whereas a null timeout
        // leaves the earlier value in place.
        if (v.is_null()) {
          config.enabled.reset();
        } else if (v.is_boolean()) {
          config.enabled = v.get<bool>();
        } else {
          UnmarshalError(std::string("cannot read ") + v.type_name() + " as the boolean enabled");
        }
      } else if (AsciiEqualFold(e.key(), "requestTimeout")) {
        if (!v.is_null()) config.request_timeout = TimeoutValue(v, "requestTimeout");
      } else if (AsciiEqualFold(e.key(), "connectionTimeout")) {
        if (!v.is_null()) config.connection_timeout = TimeoutValue(v, "connectionTimeout");
      }
    }
  }
  if (!config.enabled) throw Error("pinger config is missing the enabled field");
  // Runs after the whole object is read, so an absent timeout and an explicit 0 both end as the
  // default.
  if (config.request_timeout == 0) config.request_timeout = kDefaultIsolationCheckTimeout;
  if (config.connection_timeout == 0) config.connection_timeout = kDefaultIsolationCheckTimeout;
  return config;
}

}  // namespace sentrel::apis::postgres
