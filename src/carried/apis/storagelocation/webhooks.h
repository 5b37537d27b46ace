// The admission components of the storage-location kinds, for an operator's
// webhook server: per kind an optional defaulter and a validator, registered
// with SetupWebhooks. They keep the fields that identify a cloud resource,
// enforce the providers' naming rules and the names derived from
// DeterministicGUID, and refuse deletions that the deletion-protection
// annotation forbids. The agent itself does not register them.
#pragma once

#include <string>
#include <vector>

#include "apis/storagelocation/immutable.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::storagelocation {

// "<cloud-service label domain>/deletion-protect".
std::string DeletionProtectionKey();

// Refuses (throws) when the object's deletion-protection annotation is
// exactly "enabled".
void ValidateProtection(const platform::kube::meta::ObjectMeta& metadata);

// The comparison of two decoded objects; throws "old and new should be the
// same type" for two kinds, and the errors of ValidateImmutableFields.
std::vector<CompareResult> ValidateImmutableFields(
    const platform::kube::meta::TypedObject& old_object,
    const platform::kube::meta::TypedObject& new_object);

// Registers the webhooks of every kind that has them on `server`; objects are
// decoded through `scheme`, which must hold these kinds and outlive `server`.
void SetupWebhooks(const platform::kube::meta::Scheme& scheme, platform::webhook::Server& server);

}  // namespace sentrel::apis::storagelocation
