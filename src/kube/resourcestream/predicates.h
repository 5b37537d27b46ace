// The predicates from which the streamed kinds' event filters are made.
// Each tests the event's object (for an update, the new one) in all four
// events, except the change predicates, which compare an update's two
// objects.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/predicate.h"

namespace sentrel::kube::resourcestream {

// The label under `key` is the server id or "managed".
platform::kube::Predicate ManagedByPredicate(std::string key, std::string server_id);
// The object's controlling owner is an operator Cluster whose label under
// `key` is exactly the server id ("managed" does not count). Walks the
// controller owner references in order; one of another kind, or a Cluster
// that cannot be read ("error getting owner cluster"), rejects the object.
// `reader` must outlive the predicate.
platform::kube::Predicate OwnedByManagedTQSClusterPredicate(Context ctx,
                                                            platform::kube::Reader& reader,
                                                            std::string key, std::string server_id);
// The name ends with one of the suffixes.
platform::kube::Predicate WithValidSuffixPredicate(std::vector<std::string> suffixes);
// Has the annotation; with a non-empty `value`, with that value.
platform::kube::Predicate ContainsAnnotationPredicate(std::string key, std::string value);
// Has no label under `key`.
platform::kube::Predicate DoesNotContainLabelPredicate(std::string key);
// Being deleted and still carrying `finalizer`.
platform::kube::Predicate DeletingWithFinalizerPredicate(std::string finalizer);
// Creates and generic events pass, deletes do not; an update passes when
// `metadata` or `status` changed.
platform::kube::Predicate StatusOrMetaChangedPredicate();
// As above, except that of the status only the phase and the conditions
// count.
platform::kube::Predicate PodStatusOrMetaChangedPredicate();

}  // namespace sentrel::kube::resourcestream
