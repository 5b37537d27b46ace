// Small parts shared by the informers, the cache and the controllers: object
// keys, reconcile requests, and readers of the metadata of raw JSON objects.
//
// Objects are the JSON the API server speaks. The cache hands them around as
// `ObjectPtr`, immutable snapshots that several readers may hold at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "platform/kube/group_version.h"
#include "platform/kube/meta/group_version.h"

namespace sentrel::platform::kube {

using ObjectPtr = std::shared_ptr<const json::Json>;

// The namespace and name of an object; the namespace is empty for
// cluster-scoped objects.
struct ObjectKey {
  std::string namespace_;
  std::string name;

  // "namespace/name", or "name" without a namespace.
  std::string String() const;
  bool operator==(const ObjectKey&) const = default;
  auto operator<=>(const ObjectKey&) const = default;
};

// What a controller reconciles: one object, named by its key.
using Request = ObjectKey;

struct ObjectKeyHash {
  size_t operator()(const ObjectKey& key) const;
};

// metadata.<field> as text; "" when absent or not a string.
std::string MetaText(const json::Json& object, std::string_view field);
std::string NameOf(const json::Json& object);
std::string NamespaceOf(const json::Json& object);
std::string ResourceVersionOf(const json::Json& object);
ObjectKey KeyOf(const json::Json& object);
// metadata.labels; non-string values are left out.
std::map<std::string, std::string> LabelsOf(const json::Json& object);
// The kind named by the object's apiVersion and kind.
GroupVersionKind KindOf(const json::Json& object);

// Finalizers of a raw object; Add and Remove tell whether they changed the
// list (Remove takes every occurrence).
bool ContainsFinalizer(const json::Json& object, std::string_view finalizer);
bool AddFinalizer(json::Json& object, std::string_view finalizer);
bool RemoveFinalizer(json::Json& object, std::string_view finalizer);

// Removes metadata.managedFields: field ownership is the API server's
// bookkeeping and often the largest part of an object.
void StripManagedFields(json::Json& object);

// "group/version/Kind" (core group: "/v1/Kind"), a map key for kinds.
std::string KindKey(const GroupVersionKind& gvk);
// "group/version, Kind=Kind" ("/v1, Kind=Pod"), as errors and logs name a
// kind.
std::string KindText(const GroupVersionKind& gvk);

// Between the scheme's kind names and the client's.
GroupVersionKind FromMeta(const platform::kube::meta::GroupVersionKind& gvk);
platform::kube::meta::GroupVersionKind ToMeta(const GroupVersionKind& gvk);

}  // namespace sentrel::platform::kube
