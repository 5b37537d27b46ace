// The PluginConfiguration kind of the backup-plugin group: the settings with
// which the backup plugin inside one Postgres cluster reaches its backup
// server. The agent decodes server-sent objects of this kind before applying
// them, so the keys below are a protocol; keys a record does not list are
// dropped. The tier records are also the distributed operator's template
// settings.
//
// These records form a namespace of their own: `PluginConfiguration`,
// `RetentionPolicy` and others name different records elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::drenn {

// The effective prefetch settings when a configuration has none, and the
// download bound that replaces a configured 0.
inline constexpr int64_t kDefaultWALPrefetchCount = 2;
inline constexpr int64_t kDefaultWALPrefetchMaxConcurrentDownloads = 4;

// How many backups of each age a tier keeps.
struct RetentionPolicy {
  std::optional<int64_t> keep_latest;
  std::optional<int64_t> keep_annual;
  std::optional<int64_t> keep_monthly;
  std::optional<int64_t> keep_weekly;
  std::optional<int64_t> keep_daily;
  std::optional<int64_t> keep_hourly;

  bool operator==(const RetentionPolicy&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"keepLatest", &RetentionPolicy::keep_latest, json::kOmitEmpty},
      json::Field{"keepAnnual", &RetentionPolicy::keep_annual, json::kOmitEmpty},
      json::Field{"keepMonthly", &RetentionPolicy::keep_monthly, json::kOmitEmpty},
      json::Field{"keepWeekly", &RetentionPolicy::keep_weekly, json::kOmitEmpty},
      json::Field{"keepDaily", &RetentionPolicy::keep_daily, json::kOmitEmpty},
      json::Field{"keepHourly", &RetentionPolicy::keep_hourly, json::kOmitEmpty},
  };
};

struct Tier1PluginConfiguration {
  std::optional<RetentionPolicy> retention;

  bool operator==(const Tier1PluginConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"retention", &Tier1PluginConfiguration::retention, json::kOmitEmpty},
  };
};

struct Tier2PluginConfiguration {
  bool enable_backup = false;
  bool enable_recovery = false;
  std::optional<RetentionPolicy> retention;

  bool operator==(const Tier2PluginConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enableBackup", &Tier2PluginConfiguration::enable_backup, json::kOmitEmpty},
      json::Field{"enableRecovery", &Tier2PluginConfiguration::enable_recovery, json::kOmitEmpty},
      json::Field{"retention", &Tier2PluginConfiguration::retention, json::kOmitEmpty},
  };
};

struct WALPrefetchConfiguration {
  int64_t count = 0;
  int64_t max_concurrent_downloads = 0;

  bool operator==(const WALPrefetchConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"count", &WALPrefetchConfiguration::count},
      json::Field{"maxConcurrentDownloads", &WALPrefetchConfiguration::max_concurrent_downloads},
  };
};

struct PluginConfigurationSpec {
  std::string server_address;
  std::optional<Tier1PluginConfiguration> tier1;
  std::optional<Tier2PluginConfiguration> tier2;
  std::optional<WALPrefetchConfiguration> wal_prefetch;
  std::string client_secret_name;
  std::string server_secret_name;
  std::string cluster_name;
  bool pprof = false;
  // The `ServerMode` text; passed through unread.
  std::string mode;
  // Kubernetes Container records, kept as they stand.
  std::vector<json::Json> containers;

  bool operator==(const PluginConfigurationSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"serverAddress", &PluginConfigurationSpec::server_address},
      json::Field{"tier1", &PluginConfigurationSpec::tier1, json::kOmitEmpty},
      json::Field{"tier2", &PluginConfigurationSpec::tier2, json::kOmitEmpty},
      json::Field{"walPrefetch", &PluginConfigurationSpec::wal_prefetch, json::kOmitEmpty},
      json::Field{"clientSecretName", &PluginConfigurationSpec::client_secret_name},
      json::Field{"serverSecretName", &PluginConfigurationSpec::server_secret_name},
      json::Field{"clusterName", &PluginConfigurationSpec::cluster_name},
      json::Field{"pprof", &PluginConfigurationSpec::pprof, json::kOmitEmpty},
      json::Field{"mode", &PluginConfigurationSpec::mode},
      json::Field{"containers", &PluginConfigurationSpec::containers, json::kOmitEmpty},
  };
};

// The effective prefetch settings: 2 files and 4 downloads without
// `walPrefetch`; otherwise the count as configured (0 included) and the
// download bound as configured unless it is 0, then 4.
WALPrefetchConfiguration GetWALPrefetch(const PluginConfigurationSpec& spec);

struct PluginConfigurationStatus {
  // Absent and empty stay apart: a present list, even an empty one, makes
  // the status non-zero and so written.
  std::optional<std::vector<platform::kube::meta::Condition>> conditions;

  bool operator==(const PluginConfigurationStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"conditions", &PluginConfigurationStatus::conditions, json::kOmitEmpty},
  };
};

struct PluginConfiguration {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  PluginConfigurationSpec spec;
  PluginConfigurationStatus status;

  bool operator==(const PluginConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PluginConfiguration::type_meta, json::kInline},
      json::Field{"metadata", &PluginConfiguration::metadata},
      json::Field{"spec", &PluginConfiguration::spec},
      json::Field{"status", &PluginConfiguration::status, json::kOmitZero},
  };
};

struct PluginConfigurationList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<PluginConfiguration>> items;

  bool operator==(const PluginConfigurationList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &PluginConfigurationList::type_meta, json::kInline},
      json::Field{"metadata", &PluginConfigurationList::metadata, json::kOmitZero},
      json::Field{"items", &PluginConfigurationList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(PluginConfiguration);
SENTREL_DECLARE_KIND_CODEC(PluginConfigurationList);

}  // namespace sentrel::apis::drenn
