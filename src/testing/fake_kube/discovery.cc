/*
 * Keeps the table of kinds the server answers for and turns it into the documents clients read.
 * BuiltInKinds lists the fixed ones, KindsOfDefinition derives others from a stored definition,
 * and KindRegistry holds one entry for each group, version and resource. The discovery and OpenAPI
 * replies are built from the registry on each call, so an Add or Remove shows in the next reply.
 * Nothing here locks: FakeKubeServer makes its calls with its own mutex held.
 */
#include "testing/fake_kube/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "testing/fake_kube/status.h"

namespace sentrel::testing {

std::vector<FakeKind> BuiltInKinds() {
  using G = FakeGeneration;
  using N = FakeNameRule;
  // Common starting point: version "v1" and no generation counting. What differs for a kind is set
  // afterwards by the callback given to `add`.
  auto kind = [](std::string group, std::string kind, std::string resource, bool namespaced) {
    FakeKind k;
    k.group = std::move(group);
    k.version = "v1";
    k.kind = std::move(kind);
    k.resource = std::move(resource);
    k.namespaced = namespaced;
    k.built_in = true;
    k.generation = G::kNone;
    return k;
  };
  std::vector<FakeKind> kinds;
  // `more` edits the kind before it is moved into the list. A kind without a callback passes the
  // null default, which is skipped.
  auto add = [&](FakeKind k, std::function<void(FakeKind&)> more = nullptr) {
    if (more) more(k);
    kinds.push_back(std::move(k));
  };
  // A namespace name must be a single DNS label, so it cannot contain dots.
  add(kind("", "Namespace", "namespaces", false), [&](FakeKind& k) {
    k.status_subresource = true;
    k.selectable_fields = {"status.phase"};
    k.short_names = {"ns"};
    k.name_rule = N::kDnsLabel;
  });
  add(kind("", "ConfigMap", "configmaps", true), [](FakeKind& k) { k.short_names = {"cm"}; });
  add(kind("", "Secret", "secrets", true), [](FakeKind& k) { k.selectable_fields = {"type"}; });
  add(kind("", "Pod", "pods", true), [](FakeKind& k) {
    k.status_subresource = true;
    k.selectable_fields = {"spec.nodeName",           "spec.restartPolicy", "spec.schedulerName",
                           "spec.serviceAccountName", "status.phase",       "status.podIP"};
    k.short_names = {"po"};
    k.categories = {"all"};
  });
  // The DNS-1035 rule is stricter than the one for namespaces: the name has to start with a
  // letter, so "1web" is no Service name.
  add(kind("", "Service", "services", true), [](FakeKind& k) {
    k.status_subresource = true;
    k.short_names = {"svc"};
    k.categories = {"all"};
    k.name_rule = N::kDns1035Label;
  });
  add(kind("", "ServiceAccount", "serviceaccounts", true),
      [](FakeKind& k) { k.short_names = {"sa"}; });
  add(kind("", "Node", "nodes", false), [](FakeKind& k) {
    k.status_subresource = true;
    k.selectable_fields = {"spec.unschedulable"};
    k.short_names = {"no"};
  });
  // Counts generations for annotation changes as well as spec changes, as the real server does for
  // Deployments; a CustomResourceDefinition below counts spec changes only.
  add(kind("apps", "Deployment", "deployments", true), [](FakeKind& k) {
    k.status_subresource = true;
    k.short_names = {"deploy"};
    k.categories = {"all"};
    k.generation = G::kSpecAndAnnotations;
  });
  // RBAC names only have to fit in a URL path segment, since names such as "system:node" hold a
  // colon that the DNS rules refuse.
  for (auto [name, resource, namespaced] :
       {std::tuple{"Role", "roles", true}, std::tuple{"RoleBinding", "rolebindings", true},
        std::tuple{"ClusterRole", "clusterroles", false},
        std::tuple{"ClusterRoleBinding", "clusterrolebindings", false}}) {
    add(kind("rbac.authorization.k8s.io", name, resource, namespaced),
        [](FakeKind& k) { k.name_rule = N::kPathSegment; });
  }
  // An EndpointSlice has no spec or status split, and its labels count towards the generation too.
  add(kind("discovery.k8s.io", "EndpointSlice", "endpointslices", true),
      [](FakeKind& k) { k.generation = G::kSpecAndLabels; });
  add(kind("storage.k8s.io", "StorageClass", "storageclasses", false),
      [](FakeKind& k) { k.short_names = {"sc"}; });
  add(kind("apiextensions.k8s.io", "CustomResourceDefinition", "customresourcedefinitions", false),
      [](FakeKind& k) {
        k.status_subresource = true;
        k.short_names = {"crd", "crds"};
        k.categories = {"api-extensions"};
        k.generation = G::kSpec;
      });
  return kinds;
}

namespace fake_kube {

// ---------------------------------------------------------------------------
// Registry.

void KindRegistry::Add(const FakeKind& kind, const std::string& definition) {
  // The store key leaves the version out, so all versions of a resource share one set of stored
  // objects: Deployments get "apps/deployments", ConfigMaps "/configmaps" with an empty group. The
  // apiVersion does carry the version: "apps/v1", or plain "v1" for the core group.
  auto k = std::make_unique<Kind>();
  k->spec = kind;
  k->store_key = kind.group + "/" + kind.resource;
  k->api_version = kind.group.empty() ? kind.version : kind.group + "/" + kind.version;
  k->definition = definition;
  // A replacement takes the old entry's place, so registration order, and with it a group's
  // preferred version, stays as it was. The old Kind is destroyed here; pointers to it from Find
  // or FindOf must not be used afterwards.
  for (auto& existing : kinds_) {
    if (existing->spec.group == kind.group && existing->spec.version == kind.version &&
        existing->spec.resource == kind.resource) {
      existing = std::move(k);
      return;
    }
  }
  // Growing the vector moves the unique_ptrs and not the Kinds, so pointers to other entries stay
  // valid.
  kinds_.push_back(std::move(k));
}

void KindRegistry::Remove(const std::string& group, const std::string& version,
                          const std::string& resource) {
  // Does nothing when there is no such kind. Unlike RemoveDefinition it reports no store keys, so
  // the caller is not told whether another version still serves the resource.
  std::erase_if(kinds_, [&](const std::unique_ptr<Kind>& k) {
    return k->spec.group == group && k->spec.version == version && k->spec.resource == resource;
  });
}

// Kinds added without a definition carry an empty string here, so `definition` must be a real name
// or those kinds would match.
std::vector<std::string> KindRegistry::RemoveDefinition(const std::string& definition) {
  std::vector<std::string> keys;
  // The keys have to be collected before the erase below destroys the entries that hold them.
  for (const auto& k : kinds_) {
    if (k->definition == definition) keys.push_back(k->store_key);
  }
  std::erase_if(kinds_,
                [&](const std::unique_ptr<Kind>& k) { return k->definition == definition; });
  // Keeps only keys that lost their last kind. If another registration serves a different version
  // of the same group and resource, its objects are still reachable and the key is dropped from
  // the result.
  std::erase_if(keys, [&](const std::string& key) {
    return std::any_of(kinds_.begin(), kinds_.end(),
                       [&](const std::unique_ptr<Kind>& k) { return k->store_key == key; });
  });
  // A definition serving v1 and v2 of one resource yields the same key twice. std::unique removes
  // only neighbouring duplicates, hence the sort.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// All three parts must match exactly; there is no fallback to another version. The result is null
// when nothing matches, and otherwise belongs to the registry and lasts until that kind is
// replaced or removed.
const Kind* KindRegistry::Find(const std::string& group, const std::string& version,
                               const std::string& resource) const {
  for (const auto& k : kinds_) {
    if (k->spec.group == group && k->spec.version == version && k->spec.resource == resource) {
      return k.get();
    }
  }
  return nullptr;
}

const Kind* KindRegistry::FindOf(const Json& object) const {
  // Compares against the joined form made in Add, so "apps/v1" needs no splitting and the core
  // group needs no special case.
  std::string api_version = Text(object, "apiVersion");
  std::string kind = Text(object, "kind");
  for (const auto& k : kinds_) {
    if (k->api_version == api_version && k->spec.kind == kind) return k.get();
  }
  return nullptr;
}

std::vector<FakeKind> KindsOfDefinition(const Json& definition) {
  std::vector<FakeKind> out;
  const Json* spec = At(definition, {"spec"});
  // A definition with a missing or misshapen spec, names or versions serves nothing; it is not
  // reported as an error.
  if (spec == nullptr || !spec->is_object()) return out;
  const Json* names = At(*spec, {"names"});
  const Json* versions = At(*spec, {"versions"});
  if (names == nullptr || versions == nullptr || !versions->is_array()) return out;
  // Reads an optional list of strings: null or a non-array gives an empty list, and elements that
  // are not strings are skipped.
  auto texts = [](const Json* list) {
    std::vector<std::string> v;
    if (list == nullptr || !list->is_array()) return v;
    for (const Json& e : *list) {
      if (e.is_string()) v.push_back(e.get<std::string>());
    }
    return v;
  };
  for (const Json& version : *versions) {
    // Only a literal true counts as served. With v1 served and v1beta1 set to false, the result is
    // one kind, for v1.
    const Json* served = At(version, {"served"});
    if (served == nullptr || !served->is_boolean() || !served->get<bool>()) continue;
    FakeKind k;
    k.group = Text(*spec, "group");
    k.version = Text(version, "name");
    k.kind = Text(*names, "kind");
    k.resource = Text(*names, "plural");
    // Any other scope, a missing one included, makes the kind cluster-wide.
    k.namespaced = Text(*spec, "scope") == "Namespaced";
    // Presence alone switches the subresource on, as its usual value is an empty object.
    k.status_subresource = At(version, {"subresources", "status"}) != nullptr;
    k.short_names = texts(At(*names, {"shortNames"}));
    k.categories = texts(At(*names, {"categories"}));
    if (const Json* fields = At(version, {"selectableFields"}); fields && fields->is_array()) {
      for (const Json& f : *fields) {
        // Definitions write paths with a leading dot while field selectors do not: ".spec.color"
        // is stored as "spec.color", the form BuiltInKinds uses.
        std::string path = Text(f, "jsonPath");
        if (path.starts_with(".")) path.erase(0, 1);
        if (!path.empty()) k.selectable_fields.push_back(path);
      }
    }
    // Without a version, kind or plural name the entry could not be addressed. Only this version
    // is skipped; the others are still returned.
    if (k.version.empty() || k.kind.empty() || k.resource.empty()) continue;
    out.push_back(std::move(k));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Discovery.

namespace {

// Groups and their versions in registration order; the first version
// registered is the preferred one.
std::vector<std::pair<std::string, std::vector<std::string>>> Groups(const KindRegistry& kinds) {
  // A vector and not a map, because the order carries meaning. The core group is left out since
  // clients find it under /api, not /apis.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& k : kinds.all()) {
    if (k->spec.group.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return e.first == k->spec.group; });
    if (g == groups.end()) {
      groups.push_back({k->spec.group, {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      g = groups.end() - 1;
    }
    // Several kinds share a group and version: the four RBAC kinds add "v1" once.
    if (std::find(g->second.begin(), g->second.end(), k->spec.version) == g->second.end()) {
      g->second.push_back(k->spec.version);
    }
  }
  return groups;
}

// `versions` must not be empty, because its first element becomes the preferred version. Groups
// ensures this by adding a version as soon as it creates a group.
Json GroupJson(const std::string& name, const std::vector<std::string>& versions) {
  Json vs = Json::array();
  for (const std::string& v : versions) {
    vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
  }
  return Json{{"name", name}, {"versions", vs}, {"preferredVersion", vs[0]}};
}

// Advertised for each main resource; ResourceList gives the status subresource a shorter list of
// its own.
const std::vector<std::string> kVerbs = {"create", "delete", "get",  "list",
                                         "patch",  "update", "watch"};

}  // namespace

Reply ApiVersions(const std::string& address) {
  // Lists the core group's versions only. The CIDR covers all IPv4 clients, so they are all
  // pointed to the same address.
  return {200,
          {{"kind", "APIVersions"},
           {"versions", Json::array({"v1"})},
           {"serverAddressByClientCIDRs",
            Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", address}}})}}};
}

Reply GroupList(const KindRegistry& kinds) {
  Json list = Json::array();
  for (const auto& [name, versions] : Groups(kinds)) list.push_back(GroupJson(name, versions));
  return {200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}}};
}

Reply Group(const KindRegistry& kinds, const std::string& group) {
  for (const auto& [name, versions] : Groups(kinds)) {
    if (name != group) continue;
    Json g = GroupJson(name, versions);
    // The same object stands without these two fields inside GroupList, where the list itself
    // carries the kind and apiVersion.
    g["kind"] = "APIGroup";
    g["apiVersion"] = "v1";
    return {200, g};
  }
  return NoResource();
}

Reply ResourceList(const KindRegistry& kinds, const std::string& group,
                   const std::string& version) {
  Json resources = Json::array();
  for (const auto& k : kinds.all()) {
    if (k->spec.group != group || k->spec.version != version) continue;
    Json r = {{"name", k->spec.resource},
              {"singularName", AsciiLower(k->spec.kind)},
              {"namespaced", k->spec.namespaced},
              {"kind", k->spec.kind},
              {"verbs", kVerbs}};
    if (!k->spec.short_names.empty()) r["shortNames"] = k->spec.short_names;
    if (!k->spec.categories.empty()) r["categories"] = k->spec.categories;
    resources.push_back(std::move(r));
    // The subresource is an entry of its own, such as "pods/status", directly after its resource.
    // It has no create, delete, list or watch.
    if (k->spec.status_subresource) {
      resources.push_back({{"name", k->spec.resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", k->spec.namespaced},
                           {"kind", k->spec.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  // A group version exists only while a kind is registered in it, so once the last one goes
  // clients get an error and not an empty list.
  if (resources.empty()) return NoResource();
  return {200,
          {{"kind", "APIResourceList"},
           {"apiVersion", "v1"},
           {"groupVersion", group.empty() ? version : group + "/" + version},
           {"resources", resources}}};
}

Reply Version(const std::string& git_version) {
  // "v1.32.0" -> major "1", minor "32".
  std::string v = git_version.starts_with("v") ? git_version.substr(1) : git_version;
  // Shorter versions work too, because substr reads npos as "to the end": "v1.32" still gives
  // minor "32", and "v1" gives major "1" with an empty minor.
  std::string major = v.substr(0, v.find('.'));
  std::string rest = v.find('.') == std::string::npos ? "" : v.substr(v.find('.') + 1);
  std::string minor = rest.substr(0, rest.find('.'));
  return {200,
          {{"major", major},
           {"minor", minor},
           {"gitVersion", git_version},
           {"gitCommit", "0000000000000000000000000000000000000000"},
           {"gitTreeState", "clean"},
           {"buildDate", "2024-12-11T00:00:00Z"},
           {"goVersion", "go1.23.4"},
           {"compiler", "gc"},
           {"platform", "linux/amd64"}}};
}

// ---------------------------------------------------------------------------
// OpenAPI.

namespace {

// Yields "api/v1" or "apis/apps/v1", without a leading slash. The index uses it as key and
// OpenApiV3 compares its `path` with it, so both must keep this form.
std::string GroupVersionPath(const Kind& k) {
  return k.spec.group.empty() ? "api/" + k.spec.version
                              : "apis/" + k.spec.group + "/" + k.spec.version;
}

Json Parameter(const char* name) {
  return {{"name", name}, {"in", "query"}, {"schema", {{"type", "string"}}}};
}

// One operation of `k` with the query parameters the server reads.
Json Operation(const Kind& k, const char* action, std::initializer_list<const char*> params) {
  Json list = Json::array();
  for (const char* p : params) list.push_back(Parameter(p));
  return {{"parameters", list},
          {"responses", {{"200", {{"description", "OK"}}}}},
          {"x-kubernetes-action", action},
          {"x-kubernetes-group-version-kind",
           {{"group", k.spec.group}, {"version", k.spec.version}, {"kind", k.spec.kind}}}};
}

// An unknown `gv_path` gives an empty object, which OpenApiV3 relies on to answer that there is no
// such document.
Json PathsOf(const KindRegistry& kinds, const std::string& gv_path) {
  Json paths = Json::object();
  for (const auto& k : kinds.all()) {
    if (GroupVersionPath(*k) != gv_path) continue;
    // Pods get "/api/v1/namespaces/{namespace}/pods", StorageClasses
    // "/apis/storage.k8s.io/v1/storageclasses".
    std::string base =
        "/" + gv_path + (k->spec.namespaced ? "/namespaces/{namespace}/" : "/") + k->spec.resource;
    // A GET on the collection covers both list and watch; the `watch` parameter tells them apart.
    paths[base] = {
        {"get", Operation(*k, "list",
                          {"labelSelector", "fieldSelector", "limit", "continue", "resourceVersion",
                           "timeoutSeconds", "watch", "allowWatchBookmarks"})},
        {"post", Operation(*k, "post", {"dryRun", "fieldManager", "fieldValidation"})}};
    // Built once because the object and its status path offer the same writes. Only patch takes
    // `force`, which server-side apply uses to take over fields from another manager.
    Json write = Operation(*k, "put", {"dryRun", "fieldManager", "fieldValidation"});
    Json patch = Operation(*k, "patch", {"dryRun", "fieldManager", "fieldValidation", "force"});
    paths[base + "/{name}"] = {
        {"get", Operation(*k, "get", {})},
        {"put", write},
        {"patch", patch},
        {"delete", Operation(*k, "delete", {"dryRun", "propagationPolicy"})}};
    if (k->spec.status_subresource) {
      paths[base + "/{name}/status"] = {
          {"get", Operation(*k, "get", {})}, {"put", write}, {"patch", patch}};
    }
  }
  return paths;
}

}  // namespace

Reply OpenApiV3Index(const KindRegistry& kinds) {
  Json paths = Json::object();
  for (const auto& k : kinds.all()) {
    std::string path = GroupVersionPath(*k);
    // Kinds of one group version share a document, so it is built and hashed at the first of them
    // only.
    if (paths.contains(path)) continue;
    // The hash changes with the document, so that clients drop cached copies.
    size_t hash = std::hash<std::string>{}(PathsOf(kinds, path).dump());
    paths[path] = {{"serverRelativeURL", fmt::format("/openapi/v3/{}?hash={:016X}", path, hash)}};
  }
  return {200, {{"paths", paths}}};
}

Reply OpenApiV3(const KindRegistry& kinds, const std::string& path,
                const std::string& git_version) {
  Json paths = PathsOf(kinds, path);
  if (paths.empty()) return NoResource();
  return {200,
          {{"openapi", "3.0.0"},
           {"info", {{"title", "Kubernetes"}, {"version", git_version}}},
           {"paths", paths},
           {"components", {{"schemas", Json::object()}}}}};
}

Reply OpenApiV2(const std::string& accept, const std::string& git_version) {
  if (accept.find("protobuf") != std::string::npos) {
    // A Document with only `swagger: "2.0"` (field 1): no definitions, so
    // a client validates nothing on its side.
    Reply reply;
    // The literal is split because "\x03" followed directly by "2" would be read as one longer hex
    // escape. The first byte is field 1 with the length-delimited wire type (1 * 8 + 2 = 10), the
    // second the text's length, 3; with "2.0" that makes the 5 bytes passed as size.
    reply.raw = std::string(
        "\x0a\x03"
        "2.0",
        5);
    reply.content_type = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf";
    return reply;
  }
  return {200,
          {{"swagger", "2.0"},
           {"info", {{"title", "Kubernetes"}, {"version", git_version}}},
           {"paths", Json::object()},
           {"definitions", Json::object()}}};
}

}  // namespace fake_kube
}  // namespace sentrel::testing
