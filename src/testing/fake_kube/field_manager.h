// Field ownership in metadata.managedFields, and server-side apply on it.
//
// Ownership is kept at the granularity the fake needs: objects are walked
// into, lists and scalars are owned whole (a real server walks into lists
// with merge keys too). Managers are entries of (manager, operation,
// subresource); an Update entry owns the fields its writes changed, an Apply
// entry the fields its last applied configuration named. A manager that owns
// nothing any more is dropped, as are fields that are gone from the object.
#pragma once

#include <set>
#include <string>
#include <variant>

#include "testing/fake_kube/object.h"

namespace sentrel::testing::fake_kube {

using FieldSet = std::set<Path>;

// The owned leaves of `object`: every path to a scalar, a list or an empty
// object, without the fields the server sets.
FieldSet LeavesOf(const Json& object);

// The managedFields of an object created by `manager`: an Update entry owning
// every field, or an Apply entry owning `applied`.
void TrackCreate(Json& object, const std::string& manager, const std::string& api_version,
                 const std::string& now, const FieldSet* applied);

// Gives `manager` (an Update entry for `subresource`) the fields that changed
// from `old` to `updated`, taking them from every other manager; writes the
// managedFields of `updated` from those of `old`.
void TrackUpdate(const Json& old, Json& updated, const std::string& manager,
                 const std::string& subresource, const std::string& api_version,
                 const std::string& now);

struct ApplyRequest {
  const Json* live;     // the stored object, with its managedFields
  const Json* applied;  // the applied configuration
  std::string manager;
  bool force = false;
  std::string api_version;
  std::string now;
  bool status_subresource = false;  // the applied status is not this endpoint's
};

// The object after the apply, with its managedFields, or the 409 of its
// conflicts: fields that another manager owns with another value. With
// `force`, the applier takes them over instead.
std::variant<Json, Reply> Apply(const ApplyRequest& request);

}  // namespace sentrel::testing::fake_kube
