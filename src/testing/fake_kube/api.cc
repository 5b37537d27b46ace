/*
 * Answers the read and write verbs of a fake Kubernetes API from an object store and a registry of
 * kinds. Versions of a kind can share one store key, so replies rewrite apiVersion to the one
 * asked for. Create stores new objects itself, while Update, Patch and ApplyPatch build a
 * candidate and pass it with the stored object to Commit. DeleteObject removes an object without
 * finalizers and marks one with them, which Commit removes once they are gone. Stored definitions
 * drive the registry through Define and Undefine. Failed checks return a Reply before a resource
 * version is drawn.
 */
#include "testing/fake_kube/api.h"

#include <fmt/format.h>

#include <random>

#include "base/error.h"
#include "base/text.h"
#include "base/yaml.h"
#include "testing/fake_kube/defaults.h"
#include "testing/fake_kube/object.h"
#include "testing/fake_kube/patch.h"
#include "testing/fake_kube/status.h"
#include "testing/fake_kube/validation.h"

namespace sentrel::testing::fake_kube {
namespace {

// The conflict a write or delete gets when its UID precondition (empty: none)
// does not name the stored object.
std::optional<Reply> FailedUidPrecondition(const FakeKind& kind, const Json& stored,
                                           const std::string& uid) {
  std::string stored_uid = MetaText(stored, "uid");
  // An empty uid means the client set no precondition, so the write passes. A client that read an
  // object which was then deleted and created again under the same name holds the old uid and gets
  // the conflict.
  if (uid.empty() || uid == stored_uid) return std::nullopt;
  return Conflict(
      kind, MetaText(stored, "name"),
      fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", uid,
                  stored_uid));
}

std::string RandomSuffix() {
  // The set has no vowels, which keeps words out of generated names.
  static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
  // The generator is seeded once per thread and then runs on, so successive calls on a thread
  // continue one sequence instead of starting anew.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string s;
  // sizeof counts the terminating NUL of the literal, so the - 1 keeps it out of the suffix.
  // Nothing here checks that the name is free; Create answers a collision with AlreadyExists.
  for (int i = 0; i < 5; ++i) s.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
  return s;
}

bool IsDefinitionKind(const Kind& kind) {
  // The built_in test keeps a custom kind that happens to use the same group and name from being
  // treated as the definition kind.
  return kind.spec.built_in && kind.spec.group == "apiextensions.k8s.io" &&
         kind.spec.kind == "CustomResourceDefinition";
}

bool IsNamespaceKind(const Kind& kind) {
  // Namespace lives in the core group, whose name is the empty string.
  return kind.spec.built_in && kind.spec.group.empty() && kind.spec.kind == "Namespace";
}

// Checks kind and apiVersion of a request body against the endpoint, and
// sets them.
std::optional<Reply> CheckBody(const Kind& kind, Json& body) {
  if (!body.is_object()) return Fail(400, "the body of the request is not an object");
  std::string k = Text(body, "kind");
  std::string v = Text(body, "apiVersion");
  // A missing kind or apiVersion is accepted and filled in below; a value that is present has to
  // equal the endpoint's.
  if (!k.empty() && k != kind.spec.kind) {
    return Fail(400, fmt::format("the kind of the object ({}) does not match the endpoint ({})", k,
                                 kind.spec.kind));
  }
  if (!v.empty() && v != kind.api_version) {
    return Fail(400, fmt::format("the API version of the object ({}) does not match the "
                                 "endpoint ({})",
                                 v, kind.api_version));
  }
  // Both fields are written even when they matched, so later steps can rely on them being there.
  body["apiVersion"] = kind.api_version;
  body["kind"] = kind.spec.kind;
  return std::nullopt;
}

// Whether the change from `old` to `updated` moves metadata.generation.
bool MovesGeneration(const FakeKind& kind, const Json& old, const Json& updated) {
  // Kinds without a generation rule leave here, which is why Commit does not add a generation to
  // their objects.
  if (kind.generation == FakeGeneration::kNone) return false;
  // Metadata is left out because bookkeeping such as managedFields changes there without a change
  // in what the object asks for. Status is left out just for kinds with a status subresource; for
  // the others a status change counts like a change of spec.
  bool changed =
      kind.status_subresource
          ? Without(updated, {"metadata", "status"}) != Without(old, {"metadata", "status"})
          : Without(updated, {"metadata"}) != Without(old, {"metadata"});
  // Metadata was cut from the comparison above, so the kinds that count annotations, or labels in
  // the next case, need them compared separately.
  if (kind.generation == FakeGeneration::kSpecAndAnnotations) {
    changed = changed || MetaValue(updated, "annotations") != MetaValue(old, "annotations");
  }
  if (kind.generation == FakeGeneration::kSpecAndLabels) {
    changed = changed || MetaValue(updated, "labels") != MetaValue(old, "labels");
  }
  return changed;
}

// The status rules: what of `candidate` a write through this endpoint keeps.
Json WithStatusRules(const FakeKind& kind, const Json& old, Json candidate, bool status) {
  auto take_status = [](Json& into, const Json& from) {
    // A status missing from the source is erased from the target too, so the result matches the
    // source in both cases.
    if (from.contains("status")) {
      into["status"] = from["status"];
    } else {
      into.erase("status");
    }
  };
  // A status write starts from the stored object and takes over just the status. Labels,
  // finalizers or spec changes in the same candidate are dropped without an error.
  if (status) {
    Json updated = old;
    take_status(updated, candidate);
    return updated;
  }
  // On the main endpoint the stored status replaces the one sent. Without a status subresource the
  // candidate passes unchanged, status included.
  if (kind.status_subresource) take_status(candidate, old);
  return candidate;
}

}  // namespace

std::variant<Json, Reply> DecodeBody(const FakeRequest& request) {
  std::string type = MediaType(request.content_type);
  // A request without a content type is read as JSON.
  if (type.empty() || type == "application/json") {
    // With exceptions turned off, a parse failure gives a discarded value, which the next line
    // turns into a 400.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return Fail(400, "the request body is not valid JSON");
    return body;
  }
  if (type == "application/yaml") {
    try {
      return YamlToJson(request.body);
    } catch (const Error& e) {
      return Fail(400, std::string("the request body is not valid YAML: ") + e.what());
    }
  }
  return Fail(415,
              "the body of the request was in an unknown format - accepted media types include: "
              "application/json, application/yaml");
}

Api::Api(const FakeKubeOptions& options) : options_(options), store_(options.history_limit) {
  // The built-in kinds come first, because the creates below need the Namespace kind from the
  // registry. options_ is a reference, so the caller's options must outlive this object.
  for (const FakeKind& k : BuiltInKinds()) kinds_.Add(k);
  const Kind* namespaces = kinds_.Namespaces();
  // Create refuses a namespaced object whose namespace is not stored, so these exist before the
  // first request. They go through Create and so get a uid, defaults and a resource version like
  // other namespaces.
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    Create(*namespaces, "", Json{{"metadata", {{"name", ns}}}}, "");
  }
}

std::string Api::Now() const {
  Clock& clock = options_.clock != nullptr ? *options_.clock : RealClock();
  // Stamps are cut to whole seconds, so two writes within the same second can carry equal times.
  // Order has to be read from the resource version, not from these.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.SystemNow());
  return FormatRFC3339Nano(now);
}

Reply Api::CreateObject(const Json& object, const std::string& manager) {
  // The kind is looked up from the object's own apiVersion and kind, as there is no URL here to
  // name it.
  const Kind* kind = kinds_.FindOf(object);
  if (kind == nullptr) {
    return Fail(
        404, "no kind registered for " + Text(object, "apiVersion") + " " + Text(object, "kind"));
  }
  std::string ns = MetaText(object, "namespace");
  // The namespace passed on is the object's own or "default", so the mismatch check in Create
  // cannot fail on this path. For a cluster-scoped kind Create ignores it and erases
  // metadata.namespace.
  if (kind->spec.namespaced && ns.empty()) ns = "default";
  return Create(*kind, ns, object, manager);
}

// ---------------------------------------------------------------------------
// Reads.

Reply Api::Get(const Target& target) const {
  const Json* object = store_.Get(target.kind->store_key, Key(target.ns, target.name));
  if (object == nullptr) return NotFound(target.kind->spec, target.name);
  // The stored object may carry another version of the kind, so the reply gets the apiVersion of
  // the endpoint that was asked.
  return {200, WithApiVersion(*object, target.kind->api_version)};
}

Reply Api::List(const Target& target, const FakeRequest& request) const {
  Selection selection;
  if (auto error = ParseSelection(target.kind->spec, target.ns, request, selection)) {
    return *error;
  }
  return store_.List(*target.kind, selection, request);
}

Reply Api::Watch(const Target& target, const FakeRequest& request,
                 std::shared_ptr<Watcher>& watch) {
  Selection selection;
  if (auto error = ParseSelection(target.kind->spec, target.ns, request, selection)) {
    return *error;
  }
  auto opened =
      store_.Watch(*target.kind, std::move(selection), request, options_.bookmark_interval);
  // The variant holds either an error reply or the open watcher. `watch` is set just in the second
  // case, so a failed watch leaves the caller's pointer as it was.
  if (auto* error = std::get_if<Reply>(&opened)) return *error;
  watch = std::get<std::shared_ptr<Watcher>>(opened);
  Reply reply;
  reply.streaming = true;
  return reply;
}

// ---------------------------------------------------------------------------
// Writes.

Reply Api::Create(const Kind& kind, const std::string& ns, Json body, const std::string& manager,
                  const FieldSet* applied) {
  // CheckBody runs first because it proves the body is an object, which Meta and the lookups after
  // it depend on.
  if (auto error = CheckBody(kind, body)) return *error;
  Json& meta = Meta(body);
  std::string name = Text(meta, "name");
  // generateName counts just when no name was given: "web-" becomes "web-" plus five random
  // characters. The result is written back before validation, so ValidateCreate sees the final
  // name.
  if (name.empty() && !Text(meta, "generateName").empty()) {
    name = Text(meta, "generateName") + RandomSuffix();
    meta["name"] = name;
  }
  if (kind.spec.namespaced) {
    std::string body_ns = Text(meta, "namespace");
    if (!body_ns.empty() && body_ns != ns) {
      return Fail(400,
                  "the namespace of the provided object does not match the namespace sent on "
                  "the request");
    }
    // The namespace is written into the body even if the client left it out, since KeyOf below
    // takes the store key from the body alone.
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  // Validation here sees the body before defaults are applied, whereas Commit validates after
  // them.
  if (FieldErrors errors = ValidateCreate(kind.spec, body); !errors.empty()) {
    return Invalid(kind.spec, name, errors);
  }
  if (kind.spec.namespaced) {
    const Json* space = store_.Get(kinds_.Namespaces()->store_key, Key("", ns));
    if (space == nullptr) {
      return Fail(404, fmt::format("namespaces {} not found", Quote(ns)), "NotFound",
                  Json{{"name", ns}, {"kind", "namespaces"}});
    }
    // A namespace marked for deletion is still stored until its finalizers go. Refusing new
    // objects keeps it from filling up again after DeleteObject has gone through its contents.
    if (!MetaValue(*space, "deletionTimestamp").is_null()) {
      return Fail(403, fmt::format("{} {} is forbidden: unable to create new content in namespace "
                                   "{} because it is being terminated",
                                   kind.spec.resource, Quote(name), ns));
    }
  }
  if (store_.Get(kind.store_key, KeyOf(body)) != nullptr) return AlreadyExists(kind.spec, name);

  // A client may send back an object it has read elsewhere, so values the server owns are cleared
  // before new ones are set. Without this a leftover deletionTimestamp would create an object
  // already being deleted.
  for (const char* server_set : {"deletionTimestamp", "deletionGracePeriodSeconds", "selfLink",
                                 "resourceVersion", "generation"}) {
    meta.erase(server_set);
  }
  meta["uid"] = NewUUID();
  meta["creationTimestamp"] = Now();
  if (kind.spec.generation != FakeGeneration::kNone) meta["generation"] = 1;
  // `meta` is not used below: changes to `body` may move it.
  if (kind.spec.status_subresource) body.erase("status");
  // Ownership is recorded before ApplyDefaults, so defaulted fields are not yet in the body when
  // it is taken. `applied` is non-null when an apply creates the object.
  TrackCreate(body, manager, kind.api_version, Now(), applied);
  // There is no previous object, so a Service without a clusterIP takes the next address from the
  // counter.
  ApplyDefaults(kind.spec, body, nullptr, next_cluster_ip_);
  // Define comes after the defaults, because the status it builds copies spec.names, and before
  // Put, so the stored definition includes that status.
  Define(kind, body, nullptr);
  // The version is drawn last, so a create rejected above uses none up.
  Meta(body)["resourceVersion"] = store_.NextVersion();
  store_.Put(kind, body, nullptr);
  return {201, WithApiVersion(body, kind.api_version)};
}

Reply Api::Update(const Target& target, Json body, const std::string& manager) {
  const Kind& kind = *target.kind;
  const Json* stored = store_.Get(kind.store_key, Key(target.ns, target.name));
  if (stored == nullptr) return NotFound(kind.spec, target.name);
  if (auto error = CheckBody(kind, body)) return *error;
  // The body has to carry the name: an empty one differs from the URL and fails as well. A missing
  // namespace is accepted by the check below.
  if (MetaText(body, "name") != target.name) {
    return Fail(400, fmt::format("the name of the object ({}) does not match the name on the URL "
                                 "({})",
                                 MetaText(body, "name"), target.name));
  }
  if (kind.spec.namespaced && !MetaText(body, "namespace").empty() &&
      MetaText(body, "namespace") != target.ns) {
    return Fail(400,
                "the namespace of the provided object does not match the namespace sent on the "
                "request");
  }
  // Custom resources must say which version they replace. A built-in object may omit it, and
  // Commit then skips the version check, so the last write wins.
  if (MetaText(body, "resourceVersion").empty() && !kind.spec.built_in) {
    FieldErrors errors;
    errors.Add({"FieldValueInvalid", "metadata.resourceVersion", "must be specified for an update"},
               "0x0");
    return Invalid(kind.spec, target.name, errors);
  }
  return Commit(kind, *stored, std::move(body),
                {.status = target.subresource == "status", .manager = manager});
}

Reply Api::Patch(const Target& target, const FakeRequest& request, const std::string& manager) {
  const Kind& kind = *target.kind;
  const Json* stored = store_.Get(kind.store_key, Key(target.ns, target.name));
  if (stored == nullptr) return NotFound(kind.spec, target.name);
  // The patch is applied to the object as this endpoint's version shows it. The copy also carries
  // the stored resourceVersion and uid into the result, so Commit's preconditions hold unless the
  // patch itself changes those fields.
  Json old = WithApiVersion(*stored, kind.api_version);
  std::string type = MediaType(request.content_type);
  // Strategic merge is accepted for built-in kinds alone; a custom resource gets 415 and a list of
  // media types without it.
  if (type != "application/merge-patch+json" && type != "application/json-patch+json" &&
      (type != "application/strategic-merge-patch+json" || !kind.spec.built_in)) {
    return Fail(415,
                kind.spec.built_in
                    ? "the body of the request was in an unknown format - accepted media types "
                      "include: application/json-patch+json, application/merge-patch+json, "
                      "application/apply-patch+yaml, application/strategic-merge-patch+json"
                    : "the body of the request was in an unknown format - accepted media types "
                      "include: application/json-patch+json, application/merge-patch+json, "
                      "application/apply-patch+yaml");
  }
  Json patch = Json::parse(request.body, nullptr, false);
  if (patch.is_discarded()) return Fail(400, "the patch is not valid JSON");
  Json patched;
  try {
    if (type == "application/merge-patch+json") {
      patched = ApplyMergePatch(old, patch);
    } else if (type == "application/json-patch+json") {
      patched = ApplyJsonPatch(old, patch);
    } else {
      patched = ApplyStrategicMergePatch(old, patch, kind.spec.kind);
    }
  } catch (const PatchError& e) {
    return Fail(422, e.what());
  }
  // A patch can replace the whole document, for example with a string or a list, and Commit needs
  // an object.
  if (!patched.is_object()) return Fail(422, "the patched object is not an object");
  return Commit(kind, old, std::move(patched),
                {.status = target.subresource == "status", .manager = manager});
}

Reply Api::ApplyPatch(const Target& target, const FakeRequest& request,
                      const std::string& manager) {
  const Kind& kind = *target.kind;
  // Apply stores ownership under the manager's name, so a nameless request is refused before the
  // body is even read.
  if (manager.empty()) {
    return Fail(400,
                "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is "
                "required for apply patch");
  }
  Json applied;
  try {
    applied = YamlToJson(request.body);
  } catch (const Error& e) {
    return Fail(400, std::string("error decoding YAML: ") + e.what());
  }
  // An apply must state its apiVersion and kind itself. CheckBody alone would fill in missing
  // ones, so this test has to come before it.
  if (!applied.is_object() || Text(applied, "apiVersion").empty() ||
      Text(applied, "kind").empty()) {
    return Fail(400, "invalid object type: /, Kind=");
  }
  if (auto error = CheckBody(kind, applied)) return *error;
  std::string body_name = MetaText(applied, "name");
  if (!body_name.empty() && body_name != target.name) {
    return Fail(400, fmt::format("the name of the object ({}) does not match the name on the URL "
                                 "({})",
                                 body_name, target.name));
  }
  Meta(applied)["name"] = target.name;
  // Status is cut before the fields are collected or merged, so the manager does not come to own
  // status through the main endpoint.
  if (kind.spec.status_subresource) applied.erase("status");

  const Json* stored = store_.Get(kind.store_key, Key(target.ns, target.name));
  if (stored == nullptr) {
    // Applying to a name that is not stored creates the object, and the manager owns the leaves it
    // sent.
    FieldSet fields = LeavesOf(applied);
    return Create(kind, target.ns, applied, manager, &fields);
  }
  Json live = WithApiVersion(*stored, kind.api_version);
  std::string version = MetaText(applied, "resourceVersion");
  // Commit checks the version too, but testing it here lets a stale version be reported ahead of a
  // field conflict from Apply.
  if (!version.empty() && version != MetaText(live, "resourceVersion")) {
    return StaleVersion(kind.spec, target.name);
  }
  std::string force = QueryValue(request, "force");
  auto merged = Apply({.live = &live,
                       .applied = &applied,
                       .manager = manager,
                       .force = force == "true" || force == "1",
                       .api_version = kind.api_version,
                       .now = Now(),
                       .status_subresource = kind.spec.status_subresource});
  if (auto* conflict = std::get_if<Reply>(&merged)) return *conflict;
  // Apply has already put the new managedFields into the merged object. With track left on, Commit
  // would replace them with the stored ones.
  return Commit(kind, live, std::get<Json>(std::move(merged)),
                {.status = false, .manager = manager, .track = false});
}

Reply Api::Commit(const Kind& kind, const Json old, Json candidate, const Write& write) {
  std::string name = MetaText(old, "name");
  // 1. Preconditions.
  std::string version = MetaText(candidate, "resourceVersion");
  // An absent version skips the check. For example, a candidate with "7" against a stored "9" is
  // stale, while one with none goes on.
  if (!version.empty() && version != MetaText(old, "resourceVersion")) {
    return StaleVersion(kind.spec, name);
  }
  if (auto failed = FailedUidPrecondition(kind.spec, old, MetaText(candidate, "uid"))) {
    return *failed;
  }
  // 2. Status rules.
  Json updated = WithStatusRules(kind.spec, old, std::move(candidate), write.status);
  // 3. Field ownership.
  if (write.track) {
    // The managedFields a client sent are dropped for the stored ones. TrackUpdate runs after the
    // status rules, so a change those rules threw away is not credited to the manager.
    Meta(updated)["managedFields"] = MetaValue(old, "managedFields");
    TrackUpdate(old, updated, write.manager, write.status ? "status" : "", kind.api_version, Now());
  }
  // 4. Server-set metadata, defaults, validation.
  const Json& old_meta = old.at("metadata");
  {
    Json& meta = Meta(updated);
    for (const char* server_set :
         {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
          "generation", "name", "namespace", "resourceVersion"}) {
      // A field missing from the stored object is erased from the update as well, so a client
      // cannot start a deletion by writing deletionTimestamp.
      if (old_meta.contains(server_set)) {
        meta[server_set] = old_meta.at(server_set);
      } else {
        meta.erase(server_set);
      }
    }
    meta.erase("selfLink");
  }
  // An update through another version of the kind differs in apiVersion alone. Taking it from
  // `old` keeps that from counting as a change in the comparisons below.
  updated["apiVersion"] = old.at("apiVersion");
  updated["kind"] = old.at("kind");
  // Passing `old` lets a Service that omits its clusterIP keep the address it has.
  ApplyDefaults(kind.spec, updated, &old, next_cluster_ip_);
  if (FieldErrors errors = ValidateUpdate(kind.spec, updated); !errors.empty()) {
    return Invalid(kind.spec, name, errors);
  }
  bool deleting = old_meta.contains("deletionTimestamp");
  std::set<std::string> finalizers = Finalizers(updated);
  if (deleting) {
    std::set<std::string> before = Finalizers(old);
    for (const std::string& f : finalizers) {
      // During deletion finalizers can be removed but not added. With {a} stored, {} and {a} pass
      // while {a, b} is refused, naming b.
      if (before.count(f) != 0) continue;
      FieldErrors errors;
      errors.Add({"FieldValueForbidden", "metadata.finalizers",
                  fmt::format("no new finalizers can be added if the object is being deleted, "
                              "found new finalizers []string{{{}}}",
                              Quote(f))});
      return Invalid(kind.spec, name, errors);
    }
  }
  // Define rebuilds the status, so running it for a status write would overwrite what the client
  // just sent.
  if (!write.status) Define(kind, updated, &old);
  // 5. No-op, generation, version, store.
  auto comparable = [](const Json& o) {
    // A write that differs in managedFields alone counts as no change, and its ownership is not
    // stored. Resource version and generation were copied from `old` above, so they cannot cause a
    // difference; this is why both move after this test.
    Json c = o;
    Meta(c).erase("managedFields");
    return c;
  };
  if (comparable(updated) == comparable(old)) return {200, WithApiVersion(old, kind.api_version)};
  if (MovesGeneration(kind.spec, old, updated)) {
    Meta(updated)["generation"] = old_meta.value("generation", int64_t{0}) + 1;
  }
  Meta(updated)["resourceVersion"] = store_.NextVersion();
  // The object was already marked for deletion and this write took away its last finalizer, so it
  // is removed instead of stored. The client still gets 200 with the final object.
  if (deleting && finalizers.empty()) {
    store_.Remove(kind, updated, old);
    Undefine(kind, updated);
  } else {
    store_.Put(kind, updated, old);
  }
  return {200, WithApiVersion(updated, kind.api_version)};
}

Reply Api::Delete(const Target& target, const FakeRequest& request) {
  Json options = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
  // Malformed JSON parses to a discarded value, which is not an object either, so this one check
  // covers both cases. An empty body counts as no options.
  if (!options.is_object()) return Fail(400, "DeleteOptions must be an object");
  std::string policy = Text(options, "propagationPolicy");
  if (policy.empty()) policy = QueryValue(request, "propagationPolicy");
  if (!policy.empty() && policy != "Orphan" && policy != "Background" && policy != "Foreground") {
    return Fail(400, fmt::format("invalid propagationPolicy {}", Quote(policy)));
  }
  const Json* stored = store_.Get(target.kind->store_key, Key(target.ns, target.name));
  if (stored == nullptr) return NotFound(target.kind->spec, target.name);
  return DeleteObject(*target.kind, *stored, options.value("preconditions", Json::object()));
}

Reply Api::DeleteObject(const Kind& kind, const Json& stored, const Json& preconditions) {
  Json object = stored;  // `stored` goes with the store entry
  std::string name = MetaText(object, "name");
  if (auto failed = FailedUidPrecondition(kind.spec, object, Text(preconditions, "uid"))) {
    return *failed;
  }
  std::string version = Text(preconditions, "resourceVersion");
  if (!version.empty() && version != MetaText(object, "resourceVersion")) {
    return Conflict(kind.spec, name,
                    fmt::format("Precondition failed: ResourceVersion in precondition: {}, "
                                "ResourceVersion in object meta: {}",
                                version, MetaText(object, "resourceVersion")));
  }
  Json previous = object;
  if (!Finalizers(object).empty()) {
    // A second delete of a marked object changes nothing: no new stamp, version or store write,
    // just the object as it stands.
    if (MetaValue(object, "deletionTimestamp").is_null()) {
      Meta(object)["deletionTimestamp"] = Now();
      Meta(object)["deletionGracePeriodSeconds"] = 0;
      if (IsNamespaceKind(kind)) object["status"] = {{"phase", "Terminating"}};
      // A real server counts the start of a deletion as a change of what
      // the object asks for.
      if (Json g = MetaValue(object, "generation"); g.is_number_integer() && g.get<int64_t>() > 0) {
        Meta(object)["generation"] = g.get<int64_t>() + 1;
      }
      Meta(object)["resourceVersion"] = store_.NextVersion();
      store_.Put(kind, object, previous);
    }
  } else {
    // A removal draws a version as well, so the final state of the object is newer than its last
    // stored one.
    Meta(object)["resourceVersion"] = store_.NextVersion();
    store_.Remove(kind, object, previous);
    Undefine(kind, object);
  }
  if (IsNamespaceKind(kind)) {
    // The namespace's objects go with it, by the same rules.
    std::set<std::string> done;
    std::vector<const Kind*> kinds;
    for (const auto& k : kinds_.all()) {
      // Several versions of a kind share a store key, and the set makes each store be visited
      // once.
      if (k->spec.namespaced && done.insert(k->store_key).second) kinds.push_back(k.get());
    }
    for (const Kind* k : kinds) {
      const ObjectStore::Objects* contents = store_.Find(k->store_key);
      if (contents == nullptr) continue;
      // The slash ends the namespace name, so deleting "dev" reaches "dev/web" but not "dev2/web".
      std::string prefix = name + "/";
      std::vector<Json> inside;
      for (auto it = contents->lower_bound(prefix);
           it != contents->end() && it->first.starts_with(prefix); ++it) {
        // The objects are copied out first because DeleteObject changes the map being walked.
        // Those already marked are skipped; those with finalizers get marked and stay stored until
        // these are removed.
        if (MetaValue(it->second, "deletionTimestamp").is_null()) inside.push_back(it->second);
      }
      for (const Json& o : inside) DeleteObject(*k, o, Json::object());
    }
  }
  return {200, WithApiVersion(object, kind.api_version)};
}

// ---------------------------------------------------------------------------
// Definitions.

void Api::Define(const Kind& kind, Json& object, const Json* old) {
  if (!IsDefinitionKind(kind)) return;
  // The old status is handed over so that unchanged conditions keep their transition time.
  // Otherwise a repeated identical update would differ in its timestamps and Commit could not see
  // it as a no-op.
  object["status"] =
      DefinitionStatus(object, Now(), old != nullptr ? At(*old, {"status"}) : nullptr);
  std::string name = MetaText(object, "name");
  // Versions no longer served go; the objects stay for the versions left.
  kinds_.RemoveDefinition(name);
  for (const FakeKind& k : KindsOfDefinition(object)) kinds_.Add(k, name);
}

void Api::Undefine(const Kind& kind, const Json& object) {
  if (!IsDefinitionKind(kind)) return;
  std::string name = MetaText(object, "name");
  // The objects of the definition's kinds are deleted with it (finalizers
  // notwithstanding, as the server's cleanup removes them).
  std::vector<const Kind*> defined;
  for (const auto& k : kinds_.all()) {
    if (k->definition == name) defined.push_back(k.get());
  }
  std::set<std::string> done;
  for (const Kind* k : defined) {
    if (!done.insert(k->store_key).second) continue;
    const ObjectStore::Objects* objects = store_.Find(k->store_key);
    if (objects == nullptr) continue;
    std::vector<Json> all;
    // Copies are taken because Remove takes entries out of the map. Each object then gets its own
    // resource version for its removal.
    for (const auto& [key, o] : *objects) all.push_back(o);
    for (Json& o : all) {
      Json previous = o;
      Meta(o)["resourceVersion"] = store_.NextVersion();
      store_.Remove(*k, o, previous);
    }
  }
  // This has to stay last: the pointers in `defined` refer to kinds held by the registry.
  kinds_.RemoveDefinition(name);
}

}  // namespace sentrel::testing::fake_kube
