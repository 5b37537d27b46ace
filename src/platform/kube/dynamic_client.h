// Verbs on any Kubernetes resource, on raw JSON objects.
//
// `DynamicClient::Resource(gvr)` gives a `ResourceClient` for every namespace
// (or a cluster-scoped resource); `.Namespace(ns)` restricts it to one
// namespace. Objects go in and come out as the JSON the API server speaks, so
// that fields this agent does not know survive a read-modify-write.
//
// Errors: the typed ApiErrors of errors.h (NotFoundError for a missing object,
// ConflictError for a stale resource version or a failed precondition,
// AlreadyExistsError, GoneError for an expired resource version or continue
// token, ...), TransportError when the server could not be reached, and
// CanceledError when the Context ends. A name or namespace that could leave
// its path segment ("", ".", "..", or with "/" or "%") is refused before
// anything is sent.
//
// Thread-safety: clients are immutable values; any thread may use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_codec.h"
#include "platform/kube/group_version.h"
#include "platform/kube/rest_client.h"

namespace sentrel::platform::kube {

struct GetOptions {
  std::string resource_version;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  // List: the version to read at ("0": any cached one); watch: the version to
  // start after (empty: the current state as ADDED events first).
  std::string resource_version;
  // Paging: at most `limit` items per answer, continuing after the answer
  // whose metadata.continue is passed as `continue_token`.
  int64_t limit = 0;
  std::string continue_token;
  // Watch: the server ends the stream after this many seconds.
  std::optional<int64_t> timeout_seconds;
  // Watch: ask the server for BOOKMARK events.
  bool allow_watch_bookmarks = false;
};

struct CreateOptions {
  std::string field_manager;
};

struct UpdateOptions {
  std::string field_manager;
};

enum class PropagationPolicy { kServerDefault, kOrphan, kBackground, kForeground };

struct DeleteOptions {
  // The delete happens only while the object still has this uid or version.
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  PropagationPolicy propagation_policy = PropagationPolicy::kServerDefault;
};

enum class PatchType {
  kMerge,           // application/merge-patch+json (RFC 7386)
  kJson,            // application/json-patch+json (RFC 6902)
  kStrategicMerge,  // application/strategic-merge-patch+json, built-in kinds only
};

struct PatchOptions {
  std::string field_manager;
};

struct ApplyOptions {
  // Required: the owner of the applied fields.
  std::string field_manager;
  // Take over fields that other managers own instead of failing with a
  // conflict.
  bool force = false;
};

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark };

struct WatchEvent {
  WatchEventType type;
  // The object; for a bookmark only its kind, apiVersion and
  // metadata.resourceVersion.
  json::Json object;
};

// Gets each event in order; returns false to end the watch.
using WatchHandler = std::function<bool(WatchEvent&&)>;

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RestClient> client, GroupVersionResource resource,
                 std::string ns = {});

  // The same resource in one namespace.
  ResourceClient Namespace(std::string ns) const;

  json::Json Get(const Context& ctx, std::string_view name, const GetOptions& options = {}) const;

  // One page: the list object, with metadata.resourceVersion and (when more
  // items follow) metadata.continue. Items carry kind and apiVersion.
  json::Json List(const Context& ctx, const ListOptions& options = {}) const;

  // Streams changes to `handler` until it returns false or the server ends the
  // stream (both return normally). An ERROR event throws its ApiError: a
  // GoneError when `resource_version` is too old, after which the caller lists
  // again. A broken connection throws TransportError; resume with a watch from
  // the last resource version seen.
  void Watch(const Context& ctx, const ListOptions& options, const WatchHandler& handler) const;

  json::Json Create(const Context& ctx, const json::Json& object,
                    const CreateOptions& options = {}) const;
  // Replaces the object named by its metadata.name; with a
  // metadata.resourceVersion only if that is still the current one.
  json::Json Update(const Context& ctx, const json::Json& object,
                    const UpdateOptions& options = {}) const;
  // Replaces only the status (the status subresource).
  json::Json UpdateStatus(const Context& ctx, const json::Json& object,
                          const UpdateOptions& options = {}) const;
  void Delete(const Context& ctx, std::string_view name, const DeleteOptions& options = {}) const;
  json::Json Patch(const Context& ctx, std::string_view name, PatchType type,
                   const json::Json& patch, const PatchOptions& options = {}) const;
  // Patches only the status (the status subresource).
  json::Json PatchStatus(const Context& ctx, std::string_view name, PatchType type,
                         const json::Json& patch, const PatchOptions& options = {}) const;
  // Server-side apply: the server merges `object` (the fields this manager
  // wants, and only those) into the live object, creating it when absent.
  json::Json Apply(const Context& ctx, std::string_view name, const json::Json& object,
                   const ApplyOptions& options) const;

  const GroupVersionResource& resource() const { return resource_; }
  const std::string& namespace_name() const { return namespace_; }

 private:
  std::string Path(std::string_view name = {}, std::string_view subresource = {}) const;
  json::Json Replace(const Context& ctx, const json::Json& object, const UpdateOptions& options,
                     std::string_view subresource) const;
  json::Json DoPatch(const Context& ctx, std::string_view name, PatchType type,
                     const json::Json& patch, const PatchOptions& options,
                     std::string_view subresource) const;

  std::shared_ptr<RestClient> client_;
  GroupVersionResource resource_;
  std::string namespace_;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<RestClient> client);

  ResourceClient Resource(const GroupVersionResource& resource) const;

 private:
  std::shared_ptr<RestClient> client_;
};

}  // namespace sentrel::platform::kube
