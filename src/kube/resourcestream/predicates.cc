/*
 * Builds the event filters that decide which watched objects are streamed. The small JSON readers
 * at the top turn anything absent or of the wrong shape into null, so the filters can look into
 * arbitrary objects without checking each level. Most filters test a single object through
 * NewPredicateFuncs, while the two change filters share ChangePredicate and compare the old and
 * new state of an update. Each filter owns copies of its settings; only the owner filter reaches
 * outside the event, reading the owning cluster through a reader it holds by reference.
 */
#include "kube/resourcestream/predicates.h"

#include <fmt/format.h>

#include "config/domains.h"
#include "log/log.h"
#include "platform/kube/object.h"

namespace sentrel::kube::resourcestream {

using json::Json;

namespace {

// Returns a reference, either into the given object or to one shared null, so the object must
// outlive the result. Because null is itself accepted as input, calls can be nested: a missing
// "metadata" simply makes the inner key null too.
const Json& Member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const Json& Meta(const Json& object, const char* key) {
  return Member(Member(object, "metadata"), key);
}

bool HasDeletionTime(const Json& object) {
  const Json& t = Meta(object, "deletionTimestamp");
  return t.is_string() && !t.get<std::string>().empty();
}

// Wraps a comparison of two objects into a full predicate, in which only updates are compared. An
// update lacking either object is rejected, since there is nothing to compare.
platform::kube::Predicate ChangePredicate(std::function<bool(const Json&, const Json&)> changed) {
  return platform::kube::Predicate{
      .create = [](const platform::kube::CreateEvent&) { return true; },
      .update =
          [changed = std::move(changed)](const platform::kube::UpdateEvent& e) {
            if (!e.old_object || !e.new_object) return false;
            return changed(*e.old_object, *e.new_object);
          },
      .delete_ = [](const platform::kube::DeleteEvent&) { return false; },
      .generic = [](const platform::kube::GenericEvent&) { return true; },
  };
}

}  // namespace

platform::kube::Predicate ManagedByPredicate(std::string key, std::string server_id) {
  return platform::kube::NewPredicateFuncs(
      [key = std::move(key), id = std::move(server_id)](const Json& o) {
        auto labels = platform::kube::LabelsOf(o);
        auto it = labels.find(key);
        // The label test comes first because the iterator may be dereferenced only when the key
        // was found; an object without the label is rejected.
        return it != labels.end() && (it->second == id || it->second == "managed");
      });
}

// Performs a read of the owner for each object that gets that far, so its answer follows the
// owner's present labels and not those at set-up time. The owner is looked up in the object's own
// namespace, as Kubernetes owner references do not cross namespaces.
platform::kube::Predicate OwnedByManagedTQSClusterPredicate(Context ctx,
                                                            platform::kube::Reader& reader,
                                                            std::string key,
                                                            std::string server_id) {
  const std::string cluster_api_version = fmt::format("postgresql.{}/v1", config::kOperatorDomain);
  const platform::kube::GroupVersionKind cluster{
      fmt::format("postgresql.{}", config::kOperatorDomain), "v1", "Cluster"};
  return platform::kube::NewPredicateFuncs([ctx, &reader, key = std::move(key),
                                            id = std::move(server_id), cluster_api_version,
                                            cluster](const Json& o) {
    const Json& refs = Meta(o, "ownerReferences");
    if (!refs.is_array()) return false;
    for (const Json& ref : refs) {
      const Json& controller = Member(ref, "controller");
      // References that are not marked as controller are skipped, not rejected, so their place in
      // the list does not matter.
      if (!controller.is_boolean() || !controller.get<bool>()) continue;
      const Json& kind = Member(ref, "kind");
      const Json& api_version = Member(ref, "apiVersion");
      if (!kind.is_string() || kind.get<std::string>() != "Cluster" || !api_version.is_string() ||
          api_version.get<std::string>() != cluster_api_version) {
        return false;
      }
      const Json& name = Member(ref, "name");
      std::string owner = name.is_string() ? name.get<std::string>() : "";
      Json owner_cluster;
      try {
        owner_cluster = reader.Get(ctx, cluster, {platform::kube::NamespaceOf(o), owner});
      } catch (const std::exception& e) {
        log::Error().Err(e).Str("owner", owner).Msg("error getting owner cluster");
        // A failed read drops this event instead of throwing into the event handling.
        return false;
      }
      auto labels = platform::kube::LabelsOf(owner_cluster);
      auto it = labels.find(key);
      if (it != labels.end() && it->second == id) return true;
    }
    return false;
  });
}

platform::kube::Predicate WithValidSuffixPredicate(std::vector<std::string> suffixes) {
  return platform::kube::NewPredicateFuncs([suffixes = std::move(suffixes)](const Json& o) {
    std::string name = platform::kube::NameOf(o);
    for (const auto& s : suffixes) {
      // The length check must come first: the sizes are unsigned, and a suffix longer than the
      // name would make the subtraction wrap around. For "db-credentials" (14) and "-credentials"
      // (12) the comparison starts at position 2 and matches. An empty suffix matches every name,
      // while an empty list matches none.
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        return true;
      }
    }
    return false;
  });
}

platform::kube::Predicate ContainsAnnotationPredicate(std::string key, std::string value) {
  return platform::kube::NewPredicateFuncs(
      [key = std::move(key), value = std::move(value)](const Json& o) {
        const Json& annotations = Meta(o, "annotations");
        if (!annotations.is_object()) return false;
        auto it = annotations.find(key);
        if (it == annotations.end()) return false;
        // With an empty wanted value the annotation's presence is enough, whatever its type;
        // otherwise it must be a string that matches exactly.
        return value.empty() || (it->is_string() && it->get<std::string>() == value);
      });
}

platform::kube::Predicate DoesNotContainLabelPredicate(std::string key) {
  return platform::kube::NewPredicateFuncs([key = std::move(key)](const Json& o) {
    const Json& labels = Meta(o, "labels");
    // An object with no labels at all passes as well.
    return !labels.is_object() || !labels.contains(key);
  });
}

// Both conditions are needed: a live object that carries the finalizer does not pass, nor does a
// deleted one from which it has already been removed.
platform::kube::Predicate DeletingWithFinalizerPredicate(std::string finalizer) {
  return platform::kube::NewPredicateFuncs([finalizer = std::move(finalizer)](const Json& o) {
    return HasDeletionTime(o) && platform::kube::ContainsFinalizer(o, finalizer);
  });
}

platform::kube::Predicate StatusOrMetaChangedPredicate() {
  return ChangePredicate([](const Json& old_object, const Json& new_object) {
    // A part missing on both sides reads as null twice and counts as unchanged; one that appears
    // or disappears counts as a change.
    return Member(old_object, "status") != Member(new_object, "status") ||
           Member(old_object, "metadata") != Member(new_object, "metadata");
  });
}

platform::kube::Predicate PodStatusOrMetaChangedPredicate() {
  return ChangePredicate([](const Json& old_object, const Json& new_object) {
    auto is_pod = [](const Json& o) {
      const Json& kind = Member(o, "kind");
      return kind.is_string() && kind.get<std::string>() == "Pod";
    };
    // The kind is read from the objects themselves, so an update in which either one does not say
    // "Pod" is dropped.
    if (!is_pod(old_object) || !is_pod(new_object)) return false;
    const Json& old_status = Member(old_object, "status");
    const Json& new_status = Member(new_object, "status");
    return Member(old_status, "conditions") != Member(new_status, "conditions") ||
           Member(old_status, "phase") != Member(new_status, "phase") ||
           Member(old_object, "metadata") != Member(new_object, "metadata");
  });
}

}  // namespace sentrel::kube::resourcestream
