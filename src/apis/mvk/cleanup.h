// The MVKGroupCleanup kind of the distributed-operator group: a request to
// the distributed operator to remove a parted group from the distributed
// catalog. The agent streams these objects and reads none of their fields.
//
// Deep copies: every record is a plain value, so copying is the deep copy.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

struct MVKGroupCleanupSpec {
  // The executing group and the group to clean up.
  std::string executor;
  std::string target;
  bool force = false;

  bool operator==(const MVKGroupCleanupSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"executor", &MVKGroupCleanupSpec::executor},
      json::Field{"target", &MVKGroupCleanupSpec::target},
      json::Field{"force", &MVKGroupCleanupSpec::force, json::kOmitEmpty},
  };
};

struct MVKGroupCleanupStatus {
  // The `OperatorPhaseCleanup` text; free, no values are fixed.
  std::string phase;
  std::vector<std::string> nodes_to_part;
  bool is_node_group_exists = false;

  bool operator==(const MVKGroupCleanupStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &MVKGroupCleanupStatus::phase, json::kOmitEmpty},
      json::Field{"nodesToPart", &MVKGroupCleanupStatus::nodes_to_part, json::kOmitEmpty},
      json::Field{"isNodeGroupExists", &MVKGroupCleanupStatus::is_node_group_exists,
                  json::kOmitEmpty},
  };
};

struct MVKGroupCleanup {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  MVKGroupCleanupSpec spec;
  MVKGroupCleanupStatus status;

  // Sets the status's phase; an empty text leaves the status as it is.
  void SetPhase(std::string_view phase);

  bool operator==(const MVKGroupCleanup&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MVKGroupCleanup::type_meta, json::kInline},
      json::Field{"metadata", &MVKGroupCleanup::metadata},
      json::Field{"spec", &MVKGroupCleanup::spec},
      json::Field{"status", &MVKGroupCleanup::status},
  };
};

struct MVKGroupCleanupList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<MVKGroupCleanup>> items;

  bool operator==(const MVKGroupCleanupList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MVKGroupCleanupList::type_meta, json::kInline},
      json::Field{"metadata", &MVKGroupCleanupList::metadata},
      json::Field{"items", &MVKGroupCleanupList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(MVKGroupCleanup);
SENTREL_DECLARE_KIND_CODEC(MVKGroupCleanupList);

}  // namespace sentrel::apis::mvk
