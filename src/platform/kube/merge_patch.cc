#include "platform/kube/merge_patch.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;

// Equality that ignores the order of object keys (ordered JSON objects compare
// in insertion order).
bool SameValue(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !SameValue(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

Json Diff(const Json& original, const Json& modified) {
  Json patch = Json::object();
  for (const auto& [key, value] : original.items()) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  for (const auto& [key, value] : modified.items()) {
    auto old = original.find(key);
    if (old == original.end()) {
      // A null here would delete nothing; leave it out.
      if (!value.is_null()) patch[key] = value;
      continue;
    }
    if (old->is_object() && value.is_object()) {
      Json sub = Diff(*old, value);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (!SameValue(*old, value)) {
      // Lists and scalars are replaced whole; null deletes.
      patch[key] = value;
    }
  }
  return patch;
}

}  // namespace

Json CreateMergePatch(const Json& original, const Json& modified) {
  if (!original.is_object() || !modified.is_object()) {
    throw Error("a merge patch needs two objects");
  }
  return Diff(original, modified);
}

}  // namespace sentrel::platform::kube
