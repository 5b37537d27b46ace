/*
 * Applies merge, JSON and strategic merge patches to a JSON object and returns the patched copy,
 * so the input stays as it was. The first two formats are handed to the JSON library, while
 * strategic merge patches are walked here. The walk follows the patch, not the target: MergeMap
 * takes objects and MergeList takes lists, and they call each other with a growing path such as
 * "spec.containers[].env". MergeKey turns that path and the kind into the way a list is merged. A
 * patch that breaks the strategic rules ends in a PatchError.
 */
#include "testing/fake_kube/patch.h"

#include <optional>
#include <string>

namespace sentrel::testing {
namespace {

using json::Json;

// Where the pod spec sits in objects of `kind`; empty when it has none.
std::string PodSpecPath(std::string_view kind) {
  if (kind == "Pod") return "spec";
  if (kind == "PodTemplate") return "template.spec";
  if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet" ||
      kind == "DaemonSet" || kind == "Job" || kind == "ReplicationController") {
    return "spec.template.spec";
  }
  if (kind == "CronJob") return "spec.jobTemplate.spec.template.spec";
  return "";
}

// The merge key of the list at `path` ("spec.containers[].env"); "" for a
// list of scalars merged as a set; nullopt for a list replaced whole.
std::optional<std::string> MergeKey(std::string_view kind, const std::string& path) {
  if (path == "metadata.finalizers") return "";
  if (path == "metadata.ownerReferences") return "uid";
  if (path == "status.conditions") return "type";
  if (kind == "Service" && path == "spec.ports") return "port";
  std::string pod = PodSpecPath(kind);
  // The added dot makes the prefix end at a whole path segment. For a Deployment,
  // "spec.template.spec.containers" passes and leaves "containers" in `rest`.
  if (pod.empty() || !path.starts_with(pod + ".")) return std::nullopt;
  std::string rest = path.substr(pod.size() + 1);
  if (rest == "containers" || rest == "initContainers" || rest == "ephemeralContainers" ||
      rest == "volumes" || rest == "imagePullSecrets" || rest == "resourceClaims" ||
      rest == "schedulingGates") {
    return "name";
  }
  if (rest == "hostAliases") return "ip";
  if (rest == "topologySpreadConstraints") return "topologyKey";
  for (const char* containers : {"containers[].", "initContainers[].", "ephemeralContainers[]."}) {
    std::string_view prefix(containers);
    // The match is anchored at the start, so "initContainers[].env" does not pass for
    // "containers[]."; it matches the second prefix and leaves the field "env".
    if (!rest.starts_with(prefix)) continue;
    std::string field = rest.substr(prefix.size());
    if (field == "ports") return "containerPort";
    if (field == "env") return "name";
    if (field == "volumeMounts") return "mountPath";
    if (field == "volumeDevices") return "devicePath";
  }
  return std::nullopt;
}

bool IsDirective(const std::string& key) { return !key.empty() && key[0] == '$'; }

// Copies a patch value that is stored as it is instead of merged, so that no key starting with '$'
// ends up in the object.
Json StripDirectives(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!IsDirective(it.key())) out[it.key()] = StripDirectives(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) {
      // Inside a list, an item with $patch is an instruction and is dropped whole:
      // [{"$patch":"replace"},{"name":"a"}] becomes [{"name":"a"}].
      if (item.is_object() && item.contains("$patch")) continue;
      out.push_back(StripDirectives(item));
    }
    return out;
  }
  return value;
}

// Gives "" when there is no directive. The callers test for "delete" and "replace", so "merge"
// acts just like "".
std::string Directive(const Json& object) {
  if (!object.is_object()) return "";
  auto it = object.find("$patch");
  if (it == object.end()) return "";
  if (!it->is_string()) throw PatchError("$patch must be a string");
  std::string d = it->get<std::string>();
  if (d != "replace" && d != "delete" && d != "merge") throw PatchError("unknown $patch " + d);
  return d;
}

// At the root the path is empty, and the key stands without a leading dot, as the paths in
// MergeKey expect.
std::string Child(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// nullopt: the map itself is deleted.
std::optional<Json> MergeMap(Json target, const Json& patch, std::string_view kind,
                             const std::string& path);

Json MergeList(Json target, const Json& patch, const std::string& key, std::string_view kind,
               const std::string& path) {
  if (key.empty()) {
    // Target order is kept and new items go to the end. The search covers items just added, so
    // ["a"] patched with ["a","b","b"] gives ["a","b"].
    for (const Json& item : patch) {
      if (item.is_object()) throw PatchError("objects in a list of scalars at " + path);
      bool present = false;
      for (const Json& have : target) present = present || have == item;
      if (!present) target.push_back(item);
    }
    return target;
  }
  // This pass comes before the merge key check because the item that carries the replace directive
  // need not have the key. Its position does not matter: one such item replaces the whole list.
  for (const Json& item : patch) {
    if (Directive(item) == "replace") return StripDirectives(patch);
  }
  for (const Json& item : patch) {
    if (!item.is_object() || !item.contains(key)) {
      throw PatchError("list item at " + path + " lacks its merge key " + key);
    }
    const Json& id = item[key];
    auto match = [&](const Json& have) {
      return have.is_object() && have.contains(key) && have[key] == id;
    };
    if (Directive(item) == "delete") {
      // Deletion removes each item with this key, whereas the merge below stops at the first.
      // erase returns the next position, so the iterator moves on by itself only when nothing was
      // erased.
      for (auto it = target.begin(); it != target.end();) {
        it = match(*it) ? target.erase(it) : it + 1;
      }
      continue;
    }
    bool merged = false;
    for (Json& have : target) {
      if (!match(have)) continue;
      // The delete directive was dealt with above, so MergeMap has a value to return here.
      if (auto m = MergeMap(have, item, kind, path + "[]")) have = std::move(*m);
      merged = true;
      break;
    }
    // Later patch items search the list again, so a second item with the same key merges into the
    // one appended here.
    if (!merged) target.push_back(StripDirectives(item));
  }
  return target;
}

std::optional<Json> MergeMap(Json target, const Json& patch, std::string_view kind,
                             const std::string& path) {
  // The map's own directive is settled before its keys are read: delete and replace make the
  // target's content irrelevant.
  std::string directive = Directive(patch);
  if (directive == "delete") return std::nullopt;
  if (directive == "replace") return StripDirectives(patch);
  if (!target.is_object()) target = Json::object();

  // Pruning comes before the merge, so it affects the target's old keys and not those the patch
  // brings. Target {a, b} with $retainKeys [b] and a new key c ends as {b, c}.
  if (auto retain = patch.find("$retainKeys"); retain != patch.end()) {
    if (!retain->is_array()) throw PatchError("$retainKeys must be a list");
    for (auto it = target.begin(); it != target.end();) {
      bool keep = false;
      for (const Json& k : *retain)
        keep = keep || (k.is_string() && k.get<std::string>() == it.key());
      it = keep ? std::next(it) : target.erase(it);
    }
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // This test must stay ahead of IsDirective, which would skip the key because it also starts
    // with '$'.
    if (key.starts_with("$deleteFromPrimitiveList/")) {
      std::string field = key.substr(std::string_view("$deleteFromPrimitiveList/").size());
      if (!value.is_array()) throw PatchError(key + " must be a list");
      auto list = target.find(field);
      // Deleting from a list that is absent, or from a field that is no list, is a no-op and not
      // an error.
      if (list == target.end() || !list->is_array()) continue;
      for (auto e = list->begin(); e != list->end();) {
        bool drop = false;
        for (const Json& v : value) drop = drop || *e == v;
        e = drop ? list->erase(e) : e + 1;
      }
      continue;
    }
    if (IsDirective(key)) continue;  // $setElementOrder/..., $patch, $retainKeys
    std::string child = Child(path, key);
    if (value.is_null()) {
      target.erase(key);
    } else if (value.is_object()) {
      auto have = target.find(key);
      // A missing or non-object value starts as an empty map and still goes through MergeMap, so
      // nulls and directives in the patch are acted on and not stored. Patching
      // {"labels":{"a":null}} into an object without labels gives empty labels.
      Json base = have != target.end() && have->is_object() ? *have : Json::object();
      if (auto merged = MergeMap(std::move(base), value, kind, child)) {
        target[key] = std::move(*merged);
      } else {
        target.erase(key);
      }
    } else if (value.is_array()) {
      std::optional<std::string> merge_key = MergeKey(kind, child);
      auto have = target.find(key);
      // Without a list in the target there is nothing to merge with, so the patch's list is stored
      // even when the path has a merge key.
      if (merge_key && have != target.end() && have->is_array()) {
        target[key] = MergeList(*have, value, *merge_key, kind, child);
      } else {
        target[key] = StripDirectives(value);
      }
    } else {
      target[key] = value;
    }
  }
  return target;
}

}  // namespace

Json ApplyMergePatch(const Json& target, const Json& patch) {
  Json out = target;
  out.merge_patch(patch);
  return out;
}

Json ApplyJsonPatch(const Json& target, const Json& patch) {
  if (!patch.is_array()) throw PatchError("a JSON patch is a list of operations");
  // The library reports a bad path or a failed test operation by exception; rethrowing it as
  // PatchError gives callers one type to catch for both formats that can throw here.
  try {
    return target.patch(patch);
  } catch (const std::exception& e) {
    throw PatchError(e.what());
  }
}

Json ApplyStrategicMergePatch(const Json& target, const Json& patch, std::string_view kind) {
  if (!patch.is_object()) throw PatchError("a strategic merge patch is an object");
  std::optional<Json> out = MergeMap(target, patch, kind, "");
  // Reached when the top level of the patch has $patch: delete.
  if (!out) throw PatchError("a strategic merge patch cannot delete the whole object");
  return *out;
}

}  // namespace sentrel::testing
