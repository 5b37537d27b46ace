/*
 * Turns operations on Kubernetes objects into REST requests. Each verb builds a RestRequest whose
 * URL comes from Path, adds its query parameters and JSON body, and hands it to the shared
 * RestClient. Update and UpdateStatus meet in Replace, and Patch and PatchStatus in DoPatch,
 * differing only in the subresource they pass. List also fills gaps in the answer, and Watch
 * decodes a stream line by line into events for the handler. No request state is kept between
 * calls.
 */
#include "platform/kube/dynamic_client.h"

#include <fmt/format.h>

#include "base/json_parse.h"
#include "base/text.h"
#include "platform/kube/errors.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;

constexpr const char* kJsonType = "application/json";

// Names and namespaces become path segments: refuse those that would name a
// different path.
void CheckSegment(std::string_view what, std::string_view value) {
  const char* problem = nullptr;
  if (value.empty()) {
    problem = "may not be empty";
  } else if (value == "." || value == "..") {
    problem = "may not be '.' or '..'";
  } else if (value.find('/') != std::string_view::npos) {
    problem = "may not contain '/'";
  } else if (value.find('%') != std::string_view::npos) {
    problem = "may not contain '%'";
  }
  if (problem != nullptr) {
    throw Error(fmt::format("invalid {} {}: {}", what, Quote(value), problem));
  }
}

// Gives an empty string when the metadata or name is missing or has the wrong type; Replace relies
// on CheckSegment to turn that into an error.
std::string ObjectNameOf(const Json& object) {
  if (object.is_object()) {
    auto m = object.find("metadata");
    if (m != object.end() && m->is_object()) {
      auto n = m->find("name");
      if (n != m->end() && n->is_string()) return n->get<std::string>();
    }
  }
  return "";
}

void AddFieldManager(RestRequest& request, const std::string& field_manager) {
  if (!field_manager.empty()) request.query.emplace_back("fieldManager", field_manager);
}

// The empty result for kServerDefault tells Delete to leave the field out, so that the server
// picks the policy.
std::string_view PropagationName(PropagationPolicy policy) {
  switch (policy) {
    case PropagationPolicy::kOrphan:
      return "Orphan";
    case PropagationPolicy::kBackground:
      return "Background";
    case PropagationPolicy::kForeground:
      return "Foreground";
    case PropagationPolicy::kServerDefault:
      break;
  }
  return "";
}

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kJson:
      return "application/json-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
  }
  return "";
}

// "ERROR" is not among these, since Watch must deal with it before calling this; otherwise it
// would be reported as an unknown type.
std::optional<WatchEventType> ParseEventType(std::string_view text) {
  if (text == "ADDED") return WatchEventType::kAdded;
  if (text == "MODIFIED") return WatchEventType::kModified;
  if (text == "DELETED") return WatchEventType::kDeleted;
  if (text == "BOOKMARK") return WatchEventType::kBookmark;
  return std::nullopt;
}

}  // namespace

ResourceClient::ResourceClient(std::shared_ptr<RestClient> client, GroupVersionResource resource,
                               std::string ns)
    : client_(std::move(client)), resource_(std::move(resource)), namespace_(std::move(ns)) {}

// Returns a new client and leaves this one as it was; both use the same RestClient. The namespace
// is not checked here, so a bad one throws at the first request, when Path runs.
ResourceClient ResourceClient::Namespace(std::string ns) const {
  return ResourceClient(client_, resource_, std::move(ns));
}

// Builds the collection path when `name` is empty and the object path otherwise. For group "apps",
// version "v1", namespace "default", resource "deployments", name "web" and subresource "status"
// it gives /apis/apps/v1/namespaces/default/deployments/web/status. An empty group selects the
// /api root.
std::string ResourceClient::Path(std::string_view name, std::string_view subresource) const {
  std::string path = resource_.group.empty()
                         ? fmt::format("/api/{}", resource_.version)
                         : fmt::format("/apis/{}/{}", resource_.group, resource_.version);
  if (!namespace_.empty()) {
    CheckSegment("namespace", namespace_);
    path += "/namespaces/" + namespace_;
  }
  path += "/" + resource_.resource;
  // A subresource without a name enters this branch too, so that CheckSegment rejects the empty
  // name instead of letting a path without it through.
  if (!name.empty() || !subresource.empty()) {
    CheckSegment("resource name", name);
    path += "/";
    path += name;
  }
  if (!subresource.empty()) {
    path += "/";
    path += subresource;
  }
  return path;
}

Json ResourceClient::Get(const Context& ctx, std::string_view name,
                         const GetOptions& options) const {
  // Path accepts an empty name as meaning the collection, so the check must come first: without
  // it, a Get with no name would read the whole list.
  CheckSegment("resource name", name);
  RestRequest request{.path = Path(name)};
  if (!options.resource_version.empty()) {
    request.query.emplace_back("resourceVersion", options.resource_version);
  }
  return client_->Do(ctx, request);
}

namespace {

// Holds the parameters that List and Watch share. The limit and continue token are added by List
// alone, so Watch ignores them.
void AddListQuery(RestRequest& request, const ListOptions& options) {
  if (!options.label_selector.empty()) {
    request.query.emplace_back("labelSelector", options.label_selector);
  }
  if (!options.field_selector.empty()) {
    request.query.emplace_back("fieldSelector", options.field_selector);
  }
  if (!options.resource_version.empty()) {
    request.query.emplace_back("resourceVersion", options.resource_version);
  }
  // The timeout is optional rather than zero-means-unset, so an explicit 0 is sent.
  if (options.timeout_seconds) {
    request.query.emplace_back("timeoutSeconds", std::to_string(*options.timeout_seconds));
  }
}

}  // namespace

Json ResourceClient::List(const Context& ctx, const ListOptions& options) const {
  RestRequest request{.path = Path()};
  AddListQuery(request, options);
  // Zero or a negative limit means no limit parameter at all.
  if (options.limit > 0) request.query.emplace_back("limit", std::to_string(options.limit));
  if (!options.continue_token.empty()) {
    request.query.emplace_back("continue", options.continue_token);
  }
  Json list = client_->Do(ctx, request);
  if (!list.is_object()) throw Error(fmt::format("list of {} is not an object", request.path));
  // Built-in lists leave kind and apiVersion out of their items; callers get
  // complete objects.
  std::string kind = list.value("kind", "");
  // The item kind is derived from the list kind: "PodList" loses its last four characters and
  // becomes "Pod". A kind without that suffix is used unchanged.
  if (kind.ends_with("List")) kind.resize(kind.size() - 4);
  std::string api_version = list.value("apiVersion", "");
  if (auto items = list.find("items"); items != list.end() && items->is_array()) {
    for (Json& item : *items) {
      if (!item.is_object()) continue;
      // Values an item already carries are kept; only absent ones are filled in, and only when the
      // list itself supplies them.
      if (!item.contains("apiVersion") && !api_version.empty()) item["apiVersion"] = api_version;
      if (!item.contains("kind") && !kind.empty()) item["kind"] = kind;
    }
  } else if (items == list.end() || items->is_null()) {
    // A missing or null "items" becomes an empty array, so callers can iterate without a special
    // case for an empty list.
    list["items"] = Json::array();
  }
  return list;
}

void ResourceClient::Watch(const Context& ctx, const ListOptions& options,
                           const WatchHandler& handler) const {
  RestRequest request{.path = Path()};
  request.query.emplace_back("watch", "true");
  AddListQuery(request, options);
  if (options.allow_watch_bookmarks) request.query.emplace_back("allowWatchBookmarks", "true");
  // The callback runs once per line, and each line must be one complete JSON event. It captures by
  // reference, which relies on StreamLines running it before returning.
  client_->StreamLines(ctx, request, [&](std::string_view line) {
    Json event;
    try {
      event = json::Parse(line);
    } catch (const json::ParseError& e) {
      throw Error(fmt::format("malformed watch event from {}: {}", request.path, e.what()));
    }
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) {
      throw Error(fmt::format("malformed watch event from {}", request.path));
    }
    std::string type = event["type"].get<std::string>();
    // The object is moved out of the event to avoid copying a possibly large document; an event
    // without one yields a null value.
    Json object = event.contains("object") ? std::move(event["object"]) : Json();
    if (type == "ERROR") {
      // The "code" field of the error object selects the exception type; 500 is used when the
      // field is absent or the payload is not an object. A code of 410, for instance, is HTTP
      // Gone.
      int code = object.is_object() ? object.value("code", 500) : 500;
      std::rethrow_exception(ErrorFromResponse(code, object.dump()));
    }
    std::optional<WatchEventType> parsed = ParseEventType(type);
    if (!parsed) throw Error(fmt::format("unknown watch event type {}", Quote(type)));
    // The handler's result becomes the callback's own, which is how a false return reaches
    // StreamLines.
    return handler(WatchEvent{*parsed, std::move(object)});
  });
}

Json ResourceClient::Create(const Context& ctx, const Json& object,
                            const CreateOptions& options) const {
  // Posts to the collection path. The name is not checked here because it travels in the body and
  // may be left for the server to generate.
  RestRequest request{
      .method = "POST", .path = Path(), .body = object.dump(), .content_type = kJsonType};
  AddFieldManager(request, options.field_manager);
  return client_->Do(ctx, request);
}

// The name in the path is taken from the object itself, so the two cannot disagree. It is checked
// before Path because an empty name with no subresource would otherwise address the collection.
Json ResourceClient::Replace(const Context& ctx, const Json& object, const UpdateOptions& options,
                             std::string_view subresource) const {
  std::string name = ObjectNameOf(object);
  CheckSegment("resource name", name);
  RestRequest request{.method = "PUT",
                      .path = Path(name, subresource),
                      .body = object.dump(),
                      .content_type = kJsonType};
  AddFieldManager(request, options.field_manager);
  return client_->Do(ctx, request);
}

Json ResourceClient::Update(const Context& ctx, const Json& object,
                            const UpdateOptions& options) const {
  return Replace(ctx, object, options, "");
}

Json ResourceClient::UpdateStatus(const Context& ctx, const Json& object,
                                  const UpdateOptions& options) const {
  return Replace(ctx, object, options, "status");
}

void ResourceClient::Delete(const Context& ctx, std::string_view name,
                            const DeleteOptions& options) const {
  // This guard matters most here: with an empty name the path would be the collection, and a
  // DELETE on that removes many objects.
  CheckSegment("resource name", name);
  RestRequest request{.method = "DELETE", .path = Path(name)};
  Json body = Json::object();
  // The preconditions object is created only when at least one is set, and holds only those that
  // are. Both together must match for the delete to go ahead.
  if (options.precondition_uid || options.precondition_resource_version) {
    Json& pre = body["preconditions"];
    pre = Json::object();
    if (options.precondition_uid) pre["uid"] = *options.precondition_uid;
    if (options.precondition_resource_version) {
      pre["resourceVersion"] = *options.precondition_resource_version;
    }
  }
  if (std::string_view policy = PropagationName(options.propagation_policy); !policy.empty()) {
    body["propagationPolicy"] = policy;
  }
  // With no options set, the request goes out without a body. With only a uid of "u1", the body
  // has kind "DeleteOptions", apiVersion "v1" and preconditions {"uid":"u1"}.
  if (!body.empty()) {
    Json full = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    full.update(body);
    request.body = full.dump();
    request.content_type = kJsonType;
  }
  client_->Do(ctx, request);
}

Json ResourceClient::Patch(const Context& ctx, std::string_view name, PatchType type,
                           const Json& patch, const PatchOptions& options) const {
  return DoPatch(ctx, name, type, patch, options, "");
}

Json ResourceClient::PatchStatus(const Context& ctx, std::string_view name, PatchType type,
                                 const Json& patch, const PatchOptions& options) const {
  return DoPatch(ctx, name, type, patch, options, "status");
}

// The content type tells the server how to read the body, so `type` must match the form of
// `patch`: a JSON patch is an array of operations, while the two merge kinds are partial objects.
Json ResourceClient::DoPatch(const Context& ctx, std::string_view name, PatchType type,
                             const Json& patch, const PatchOptions& options,
                             std::string_view subresource) const {
  CheckSegment("resource name", name);
  RestRequest request{.method = "PATCH",
                      .path = Path(name, subresource),
                      .body = patch.dump(),
                      .content_type = std::string(PatchContentType(type))};
  AddFieldManager(request, options.field_manager);
  return client_->Do(ctx, request);
}

Json ResourceClient::Apply(const Context& ctx, std::string_view name, const Json& object,
                           const ApplyOptions& options) const {
  CheckSegment("resource name", name);
  // Checked locally, so a missing manager fails before a request is made. That is also why the
  // parameter is added below without the emptiness test in AddFieldManager.
  if (options.field_manager.empty()) throw Error("server-side apply needs a field manager");
  // JSON is YAML: the apply content type takes either.
  RestRequest request{.method = "PATCH",
                      .path = Path(name),
                      .body = object.dump(),
                      .content_type = "application/apply-patch+yaml"};
  request.query.emplace_back("fieldManager", options.field_manager);
  if (options.force) request.query.emplace_back("force", "true");
  return client_->Do(ctx, request);
}

DynamicClient::DynamicClient(std::shared_ptr<RestClient> client) : client_(std::move(client)) {}

// Leaves the namespace empty, so Path omits the namespaces segment until the caller narrows the
// result with Namespace.
ResourceClient DynamicClient::Resource(const GroupVersionResource& resource) const {
  return ResourceClient(client_, resource);
}

}  // namespace sentrel::platform::kube
