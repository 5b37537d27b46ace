// The FailoverQuorum kind of the Postgres operator's API group: a status-only
// record of a cluster's synchronous replication state (method, standby names
// and number, primary). Carried and applied as JSON like the other kinds of
// the group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

struct FailoverQuorumStatus {
  std::string method;
  std::vector<std::string> standby_names;
  int64_t standby_number = 0;
  std::string primary;

  bool operator==(const FailoverQuorumStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"method", &FailoverQuorumStatus::method, json::kOmitEmpty},
      json::Field{"standbyNames", &FailoverQuorumStatus::standby_names, json::kOmitEmpty},
      json::Field{"standbyNumber", &FailoverQuorumStatus::standby_number, json::kOmitEmpty},
      json::Field{"primary", &FailoverQuorumStatus::primary, json::kOmitEmpty},
  };
};

struct FailoverQuorum {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  FailoverQuorumStatus status;

  bool operator==(const FailoverQuorum&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &FailoverQuorum::type_meta, json::kInline},
      json::Field{"metadata", &FailoverQuorum::metadata},
      json::Field{"status", &FailoverQuorum::status},
  };
};

struct FailoverQuorumList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<FailoverQuorum>> items;

  bool operator==(const FailoverQuorumList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &FailoverQuorumList::type_meta, json::kInline},
      json::Field{"metadata", &FailoverQuorumList::metadata},
      json::Field{"items", &FailoverQuorumList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(FailoverQuorum);
SENTREL_DECLARE_KIND_CODEC(FailoverQuorumList);

}  // namespace sentrel::apis::postgres
