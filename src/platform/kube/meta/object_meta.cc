#include "platform/kube/meta/object_meta.h"

#include <algorithm>

namespace sentrel::platform::kube::meta {

bool ContainsFinalizer(const ObjectMeta& meta, std::string_view finalizer) {
  return std::find(meta.finalizers.begin(), meta.finalizers.end(), finalizer) !=
         meta.finalizers.end();
}

bool AddFinalizer(ObjectMeta& meta, std::string_view finalizer) {
  if (ContainsFinalizer(meta, finalizer)) return false;
  meta.finalizers.emplace_back(finalizer);
  return true;
}

bool RemoveFinalizer(ObjectMeta& meta, std::string_view finalizer) {
  auto n = std::erase(meta.finalizers, finalizer);
  return n > 0;
}

const OwnerReference* ControllerOf(const ObjectMeta& meta) {
  for (const auto& ref : meta.owner_references)
    if (ref.controller.value_or(false)) return &ref;
  return nullptr;
}

SENTREL_DEFINE_RECORD_CODEC(ObjectMeta)

}  // namespace sentrel::platform::kube::meta
