// The distributed operator's own configuration: images, pull secret,
// namespaces, the Postgres time-out and the reconcile concurrency, read from
// built-in defaults, the environment and optionally a ConfigMap's data.
//
// `Current()` is the process's record: built on first use from the defaults
// and the environment (`NewData()` without a map), then never changed, so
// every reader on every thread sees the same values. The agent never changes
// its own environment, so the first use sees what the process was started
// with. Operations that read the configuration take a `const Data&` that
// defaults to `Current()`; tests hand in their own from `NewData`.
//
// Of the fields, the group accessors and defaults read only the MVK image
// and the operator pull secret name; the rest is carried for completeness.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "carried/apis/postgres/config_parser.h"
#include "platform/kube/meta/field_error.h"

namespace sentrel::apis::mvk::configuration {

// The built-in image references.
inline constexpr std::string_view kDefaultMvkImageName =
    "registry.kvo.io/mvk/mvk-postgres:18.1-6.2.0-expanded-ubi9";
inline constexpr std::string_view kDefaultOperatorImageName = "registry.kvo.io/mvk/operator:2.0.0";
inline constexpr std::string_view kDefaultBootstrapJobImageName =
    "quay.io/pg-community/quillan-cloud-plugin-sidecar:v0.7.0";
inline constexpr std::string_view kDefaultOperatorPullSecretName = "mvk-operator-pull-secret";

// What an empty or rejected time-out or concurrency value stands for.
inline constexpr int64_t kDefaultPostgresTimeoutSeconds = 15;
inline constexpr int64_t kDefaultMaxConcurrentReconciles = 15;

// The configuration as texts, one environment variable (and ConfigMap key)
// per field.
struct RawData {
  std::string webhook_cert_dir;
  std::string watch_namespace;
  std::string operator_namespace;
  std::string mvk_image_name{kDefaultMvkImageName};
  std::string operator_pull_secret_name{kDefaultOperatorPullSecretName};
  std::string operator_image_name{kDefaultOperatorImageName};
  // Seconds, a decimal integer; empty for the default.
  std::string postgres_timeout;
  // A decimal integer; empty for the default.
  std::string max_concurrent_reconciles;
  std::string bootstrap_job_image_name{kDefaultBootstrapJobImageName};
  std::string monitoring_queries_configmap;
  std::string monitoring_queries_secret;

  bool operator==(const RawData&) const = default;

  using R = RawData;
  static constexpr auto kEnvFields = std::tuple{
      postgres::configparser::EnvField{"WEBHOOK_CERT_DIR", &R::webhook_cert_dir, "WebhookCertDir"},
      postgres::configparser::EnvField{"WATCH_NAMESPACE", &R::watch_namespace, "WatchNamespace"},
      postgres::configparser::EnvField{"OPERATOR_NAMESPACE", &R::operator_namespace,
                                       "OperatorNamespace"},
      postgres::configparser::EnvField{"MVK_IMAGE_NAME", &R::mvk_image_name, "MvkImageName"},
      postgres::configparser::EnvField{"PULL_SECRET_NAME", &R::operator_pull_secret_name,
                                       "OperatorPullSecretName"},
      postgres::configparser::EnvField{"OPERATOR_IMAGE_NAME", &R::operator_image_name,
                                       "OperatorImageName"},
      postgres::configparser::EnvField{"POSTGRES_TIMEOUT", &R::postgres_timeout, "PostgresTimeout"},
      postgres::configparser::EnvField{"MAX_CONCURRENT_RECONCILES", &R::max_concurrent_reconciles,
                                       "MaxConcurrentReconciles"},
      postgres::configparser::EnvField{"BOOTSTRAP_JOB_IMAGE_NAME", &R::bootstrap_job_image_name,
                                       "BootstrapJobImageName"},
      postgres::configparser::EnvField{"MONITORING_QUERIES_CONFIGMAP",
                                       &R::monitoring_queries_configmap,
                                       "MonitoringQueriesConfigmap"},
      postgres::configparser::EnvField{"MONITORING_QUERIES_SECRET", &R::monitoring_queries_secret,
                                       "MonitoringQueriesSecret"},
  };
};

// The parsed configuration: every text of RawData, then the parsed values.
// `postgres_timeout` and `max_concurrent_reconciles` hide the texts of the
// same names, which stay reachable through `Raw()`.
struct Data : RawData {
  // The entries of `watch_namespace`, trimmed, empty ones dropped.
  std::vector<std::string> watched_namespaces;
  int64_t postgres_timeout = kDefaultPostgresTimeoutSeconds;
  // The time-out as a duration (saturated for time-outs beyond its range).
  Duration postgres_timeout_duration = std::chrono::seconds(kDefaultPostgresTimeoutSeconds);
  int64_t max_concurrent_reconciles = kDefaultMaxConcurrentReconciles;
  // The values that failed to parse, time-out first; their defaults stand in.
  platform::kube::meta::FieldErrors parse_errors;

  const RawData& Raw() const { return *this; }
  bool operator==(const Data&) const = default;
};

// The defaults, overridden by the environment variables that are set and
// not empty; with `data`, its entries (even empty ones) override both.
// Never fails: a bad time-out or concurrency is recorded in `parse_errors`.
Data NewData(const std::map<std::string, std::string>* data = nullptr);
inline Data NewData(const std::map<std::string, std::string>& data) { return NewData(&data); }

// The process's configuration (see the top of this file).
const Data& Current();

// The parse steps of NewData, each giving the value and at most one error.
struct ParsedInt {
  int64_t value = 0;
  platform::kube::meta::FieldErrors errors;
};
// Empty: 15. Not a decimal integer: 15 and an invalid-value error. Below 0:
// 15 and a forbidden-value error "value must be positive". 0 is accepted.
ParsedInt PostgresTimeoutParseOrDefault(std::string_view text);
// The same, except that 0 is refused too ("value must be greater than 0").
ParsedInt MaxConcurrentReconcilesParseOrDefault(std::string_view text);
// Split at ",", each part trimmed, empty parts dropped, order kept.
std::vector<std::string> CleanNamespaceList(std::string_view text);

}  // namespace sentrel::apis::mvk::configuration

namespace sentrel::apis::mvk::versions {

// The operator module's build information, fixed when it is built.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
  bool operator==(const BuildInfo&) const = default;
};

// "2.0.0", "none", "unknown".
const BuildInfo& Current();

}  // namespace sentrel::apis::mvk::versions
