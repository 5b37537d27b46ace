// Node (core/v1). The agent reads a node's labels and its capacity and
// allocatable resources; the `spec` is carried raw and the rest of the status
// is kept in `extra`.
#pragma once

#include <vector>

#include "apis/core/resource_list.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// A status key that the table does not name, such as `conditions` or `nodeInfo`, lands in `extra`,
// while `capacity` and `allocatable` become maps of quantities.
struct NodeStatus {
  ResourceList capacity;
  ResourceList allocatable;
  json::Json extra;

  // Equality takes in `extra`, so two statuses with the same resources still differ when, say, a
  // condition's heartbeat time has moved. Compare `capacity` and `allocatable` themselves to
  // detect a change of resources.
  bool operator==(const NodeStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"capacity", &NodeStatus::capacity, json::kOmitEmpty},
      json::Field{"allocatable", &NodeStatus::allocatable, json::kOmitEmpty},
      json::Field{"", &NodeStatus::extra, json::kExtra},
  };
};

struct Node {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  // Being raw JSON, the spec has no typed members: a key such as `podCIDR` has to be looked up in
  // it by its wire name.
  json::Json spec;
  NodeStatus status;

  bool operator==(const Node&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &Node::type_meta, json::kInline},
      json::Field{"metadata", &Node::metadata, json::kOmitEmpty},
      json::Field{"spec", &Node::spec, json::kOmitEmpty},
      json::Field{"status", &Node::status, json::kOmitEmpty},
  };
};

struct NodeList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<Node> items;

  bool operator==(const NodeList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &NodeList::type_meta, json::kInline},
      json::Field{"metadata", &NodeList::metadata, json::kOmitEmpty},
      json::Field{"items", &NodeList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(Node);
SENTREL_DECLARE_KIND_CODEC(NodeList);

}  // namespace sentrel::apis::core
