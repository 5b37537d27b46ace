// The RemoteQuery kind of the agent domain group: one SQL statement to run
// against a database of a Postgres resource at a location, with its
// arguments and transaction options; the status records the runner that
// took it, the phase, conditions and the last attempt. The annotation
// `retention-period` under the agent domain says how long an object is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// How long a query object is kept without the retention annotation.
inline constexpr Duration kDefaultRemoteQueryRetention = std::chrono::hours(72);

struct SQLQuery {
  std::string sql;
  std::vector<std::string> args;

  bool operator==(const SQLQuery&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"sql", &SQLQuery::sql, json::kOmitEmpty},
      json::Field{"args", &SQLQuery::args, json::kOmitEmpty},
  };
};

struct TransactionOptions {
  bool insecure_skip_transaction = false;
  bool read_only = false;

  bool operator==(const TransactionOptions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"insecureSkipTransaction", &TransactionOptions::insecure_skip_transaction,
                  json::kOmitEmpty},
      json::Field{"readOnly", &TransactionOptions::read_only, json::kOmitEmpty},
  };
};

struct RemoteQuerySpec {
  std::string location_id;
  std::string resource_id;
  std::string database;
  SQLQuery query;
  std::optional<TransactionOptions> transaction_opts;

  bool operator==(const RemoteQuerySpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"locationId", &RemoteQuerySpec::location_id, json::kOmitEmpty},
      json::Field{"resourceId", &RemoteQuerySpec::resource_id, json::kOmitEmpty},
      json::Field{"database", &RemoteQuerySpec::database, json::kOmitEmpty},
      json::Field{"query", &RemoteQuerySpec::query, json::kOmitEmpty},
      json::Field{"transactionOptions", &RemoteQuerySpec::transaction_opts, json::kOmitEmpty},
  };
};

struct RemoteQueryStatus {
  std::string runner_id;
  std::string phase;
  std::vector<platform::kube::meta::Condition> conditions;
  // Null when never set.
  platform::kube::meta::Time last_attempt_timestamp;
  int64_t observed_generation = 0;

  bool operator==(const RemoteQueryStatus&) const = default;
  using S = RemoteQueryStatus;
  static constexpr auto kFields = json::Fields{
      json::Field{"runnerId", &S::runner_id, json::kOmitEmpty},
      json::Field{"phase", &S::phase, json::kOmitEmpty},
      json::Field{"conditions", &S::conditions, json::kOmitEmpty},
      json::Field{"lastAttemptTimestamp", &S::last_attempt_timestamp},
      json::Field{"observedGeneration", &S::observed_generation, json::kOmitEmpty},
  };
};

struct RemoteQuery {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  RemoteQuerySpec spec;
  RemoteQueryStatus status;

  // The `retention-period` annotation as a duration text, 72 hours without
  // it; throws DurationParseError for a value that is not a duration text.
  Duration RetentionPeriod() const;

  bool operator==(const RemoteQuery&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RemoteQuery::type_meta, json::kInline},
      json::Field{"metadata", &RemoteQuery::metadata, json::kOmitEmpty},
      json::Field{"spec", &RemoteQuery::spec, json::kOmitEmpty},
      json::Field{"status", &RemoteQuery::status, json::kOmitEmpty},
  };
};

struct RemoteQueryList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<RemoteQuery>> items;

  bool operator==(const RemoteQueryList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &RemoteQueryList::type_meta, json::kInline},
      json::Field{"metadata", &RemoteQueryList::metadata, json::kOmitEmpty},
      json::Field{"items", &RemoteQueryList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(RemoteQuery);
SENTREL_DECLARE_KIND_CODEC(RemoteQueryList);

}  // namespace sentrel::apis::agent
