// API group, version and kind names of Kubernetes objects.
//
// An object names its type with `apiVersion` ("v1" for the core group,
// "apps/v1" otherwise) and `kind`; these records hold the parsed parts and
// write them back in the forms the API machinery uses: `ApiVersion()` as the
// object writes it, `String()` as logs and errors write it ("apps/v1,
// Kind=Deployment", "/v1, Kind=Pod" for the core group).
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sentrel::platform::kube::meta {

// An `apiVersion` text with more than one "/".
class GroupVersionError : public Error {
 public:
  using Error::Error;
};

struct GroupVersionKind;

struct GroupVersion {
  std::string group;
  std::string version;

  // "v1" for the core group, "group/version" otherwise.
  std::string String() const;
  GroupVersionKind WithKind(std::string kind) const;

  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GroupVersionOf() const { return {group, version}; }
  // The object's `apiVersion`.
  std::string ApiVersion() const { return GroupVersionOf().String(); }
  // "group/version, Kind=kind".
  std::string String() const;

  auto operator<=>(const GroupVersionKind&) const = default;
};

// Parses an `apiVersion`: "" (nothing), "v1" (core group) or "group/version";
// throws GroupVersionError for anything with more "/".
GroupVersion ParseGroupVersion(std::string_view api_version);

// The kind named by an object's `apiVersion` and `kind`; throws
// GroupVersionError like ParseGroupVersion.
GroupVersionKind GroupVersionKindOf(std::string_view api_version, std::string_view kind);

}  // namespace sentrel::platform::kube::meta
