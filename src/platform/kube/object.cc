/*
 * Reads and edits the metadata of raw JSON objects, and builds keys and texts from what it finds.
 * The readers go through Metadata and TextAt, which turn a missing or wrongly typed part into null
 * or empty text, so a malformed object yields empty values. The finalizer functions and
 * StripManagedFields change the object in place, so they need a copy of their own, not a shared
 * snapshot.
 */
#include "platform/kube/object.h"

#include <fmt/format.h>

#include <algorithm>

namespace sentrel::platform::kube {

using json::Json;

std::string ObjectKey::String() const {
  if (namespace_.empty()) return name;
  return namespace_ + "/" + name;
}

// Mixing shifted copies of the namespace hash into the name's makes the order of the two count. A
// plain xor would give "a/b" and "b/a" the same hash, and 0 to every key whose namespace equals
// its name.
size_t ObjectKeyHash::operator()(const ObjectKey& key) const {
  size_t h = std::hash<std::string>{}(key.namespace_);
  return h ^ (std::hash<std::string>{}(key.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

// The result points into `object`, so it is good only while the object lives and its metadata is
// not replaced.
const Json* Metadata(const Json& object) {
  if (!object.is_object()) return nullptr;
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return nullptr;
  return &*m;
}

std::string TextAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string MetaText(const Json& object, std::string_view field) {
  const Json* m = Metadata(object);
  return m == nullptr ? "" : TextAt(*m, field);
}

std::string NameOf(const Json& object) { return MetaText(object, "name"); }
std::string NamespaceOf(const Json& object) { return MetaText(object, "namespace"); }
std::string ResourceVersionOf(const Json& object) { return MetaText(object, "resourceVersion"); }
ObjectKey KeyOf(const Json& object) { return {NamespaceOf(object), NameOf(object)}; }

std::map<std::string, std::string> LabelsOf(const Json& object) {
  std::map<std::string, std::string> labels;
  const Json* m = Metadata(object);
  if (m == nullptr) return labels;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return labels;
  for (const auto& [key, value] : l->items()) {
    if (value.is_string()) labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

GroupVersionKind KindOf(const Json& object) {
  auto [group, version] = ParseApiVersion(TextAt(object, "apiVersion"));
  return {std::move(group), std::move(version), TextAt(object, "kind")};
}

bool ContainsFinalizer(const Json& object, std::string_view finalizer) {
  const Json* m = Metadata(object);
  if (m == nullptr) return false;
  auto f = m->find("finalizers");
  if (f == m->end() || !f->is_array()) return false;
  return std::any_of(f->begin(), f->end(), [&](const Json& v) {
    return v.is_string() && v.get<std::string>() == finalizer;
  });
}

// Returns before touching anything when the finalizer is present, so a second call with the same
// name gives false. Otherwise operator[] creates missing levels, and a "finalizers" value that is
// not an array, including a newly created null, is replaced by an empty one first.
bool AddFinalizer(Json& object, std::string_view finalizer) {
  if (ContainsFinalizer(object, finalizer)) return false;
  Json& list = object["metadata"]["finalizers"];
  if (!list.is_array()) list = Json::array();
  list.push_back(finalizer);
  return true;
}

// The check up front proves that metadata is an object holding a finalizers array, so the
// operator[] calls below create nothing. Removing "a" from ["a","b","a"] leaves ["b"], in the old
// order.
bool RemoveFinalizer(Json& object, std::string_view finalizer) {
  if (!ContainsFinalizer(object, finalizer)) return false;
  Json& list = object["metadata"]["finalizers"];
  Json kept = Json::array();
  for (Json& v : list) {
    if (!(v.is_string() && v.get<std::string>() == finalizer)) kept.push_back(std::move(v));
  }
  // An emptied list loses its key instead of staying as []. `list` refers to the erased value from
  // then on and must not be used after this branch.
  if (kept.empty()) {
    object["metadata"].erase("finalizers");
  } else {
    list = std::move(kept);
  }
  return true;
}

void StripManagedFields(Json& object) {
  if (!object.is_object()) return;
  auto m = object.find("metadata");
  if (m != object.end() && m->is_object()) m->erase("managedFields");
}

std::string KindKey(const GroupVersionKind& gvk) {
  return fmt::format("{}/{}/{}", gvk.group, gvk.version, gvk.kind);
}

std::string KindText(const GroupVersionKind& gvk) {
  return fmt::format("{}/{}, Kind={}", gvk.group, gvk.version, gvk.kind);
}

GroupVersionKind FromMeta(const platform::kube::meta::GroupVersionKind& gvk) {
  return {gvk.group, gvk.version, gvk.kind};
}

platform::kube::meta::GroupVersionKind ToMeta(const GroupVersionKind& gvk) {
  return {gvk.group, gvk.version, gvk.kind};
}

}  // namespace sentrel::platform::kube
