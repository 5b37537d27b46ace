// The checks and the common defaulting that the admission of the data-plane
// kinds uses: immutable fields, deletion protection, retry requests, the
// order of Kubernetes versions, the user context, the product flavour, and
// the defaulting shared by DataPlane, Region and RegionalResource.
//
// All are plain functions of their arguments: they keep no state (but for
// the process-wide session-id counter), touch only what they are given and
// are safe from any thread. A refusal is a sentrel::Error whose text is the
// refusal message.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/storagelocation/immutable.h"
#include "carried/apis/dataplane/types.h"

namespace sentrel::apis::dataplane {

inline constexpr char kDefaultIP[] = "127.0.0.1";
// Annotation suffixes under the cloud-service label domain.
inline constexpr char kDeletionProtectSuffix[] = "deletion-protect";
inline constexpr char kRetryFailureAtSuffix[] = "retryFailureAt";
inline constexpr char kProtectionEnabled[] = "enabled";

// "<cloud-service label domain>/<suffix>".
std::string AnnotationKey(std::string_view suffix);

// Standard Base64 of {"name":"Vastowl Admin","role":"Admin","group":"Admin"}.
const std::string& DefaultAuditHeader();

// ---- immutable fields -------------------------------------------------------

using storagelocation::CompareResult;

// The immutable fields whose values differ between `old_value` and
// `new_value`, in declaration order; throws sentrel::Error when either is
// absent.
template <typename T>
std::vector<CompareResult> ValidateImmutableFields(const T* old_value, const T* new_value) {
  return storagelocation::ValidateImmutableFields(old_value, new_value);
}

// "failed to update, immutable fields cannot be changed: [...]", the list
// as compact JSON with <, > and & escaped.
std::string ImmutableFieldsRefusal(const std::vector<CompareResult>& changes);

// ---- deletion protection and retry requests ---------------------------------

// The view of a kind that the protection and retry checks read. It refers to
// the object's own annotations and operations; the object outlives it.
struct RetriableObject {
  const std::map<std::string, std::string>& annotations;
  const std::vector<Operation>& operations;
};
RetriableObject Retriable(const DataPlane& obj);
RetriableObject Retriable(const RegionalResource& obj);
// A region has no operations: it is protected outright.
RetriableObject Retriable(const Region& obj);

// The first operation whose protectObjectAfter is set, or null.
const Operation* FindProtectedOperation(const RetriableObject& obj);

// Throws when the deletion-protect annotation is exactly "enabled" and the
// protecting operation is missing or completed.
void ValidateProtection(const RetriableObject& obj);

// Throws unless `retry_annotation` has the form <time>/<operation-name>, the
// operation is listed with an empty retry ability, and no operation from it
// on is marked "no".
void RetryAbilityCheck(const RetriableObject& obj, std::string_view retry_annotation);

// ---- versions, user context, flavour ----------------------------------------

// Whether Kubernetes version `a` is the same as `b`, or lower: true when
// equal as text or by value (1.29, v1.29 and 1.29.0 are one version) or when
// `a` is empty; false when only `b` is empty. Throws the parse error of a
// malformed version.
bool GenericVersionEqualLessThan(std::string_view a, std::string_view b);

// The JSON object {"name","org_id","prj_id","tier"[,"type"]} in ascending key
// order; "type" only when `org_type` is not empty.
std::string GetRawUserContext(std::string_view org_type, std::string_view org_id,
                              std::string_view project_id);

// "qol" when hosted by the cloud service; for a data plane "byoa-amzlnx"
// when its AWS node image is AmazonLinux; else "byoa".
std::string GetProductFlavor(const DataPlane& obj);
std::string GetProductFlavor(const RegionalResource& obj);

// ---- defaulting -------------------------------------------------------------

// "prj_" and the part of `organization_id` between its first "org_" and the
// next (or the end); empty when it holds no "org_".
std::string ProjectIDFromOrganization(std::string_view organization_id);

// A new session id: "kvosid/" and 12 bytes (Unix seconds, 3 bytes of the
// machine, the process id, a counter from a random start) as 20 characters
// of 0-9a-v.
std::string NewSessionID();

// The common defaulting, in place: deletion protection unless set, project
// id, audit header, origin IP, request and session ids, and the user context
// (a data plane's only when empty; a region's always recomputed, without a
// type; a regional resource's not at all).
void Default(DataPlane& obj);
void Default(Region& obj);
void Default(RegionalResource& obj);

}  // namespace sentrel::apis::dataplane
