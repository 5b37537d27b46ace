// An in-process Kubernetes API server for tests, over HTTP (or HTTPS) on
// 127.0.0.1.
//
// It speaks the wire protocol of the real server (as of the version it
// reports) for the verbs the agent and kubectl use, and keeps the server's
// rules honest:
//   * discovery (/api, /apis, group-version resource lists with short names
//     and categories), /version, and OpenAPI v2 and v3 documents that list
//     the served operations and their query parameters without schemas;
//   * kinds registered by tests, and kinds served by the
//     CustomResourceDefinitions stored in it (Established at once, gone with
//     their definition, objects and all);
//   * create, get, list, update, delete; one resource version counter over
//     all objects; an update with a stale resource version is a 409; custom
//     resources refuse updates without one; JSON and YAML bodies (protobuf is
//     refused with 415, as a server that cannot decode it does);
//   * server-set fields: uid, creationTimestamp, generation by the kind's
//     rule (none for ConfigMaps and the like; bumped by changes outside
//     metadata, and outside status with a status subresource), and the
//     defaults of built-in kinds that controllers compare against;
//   * validation of names (by the kind's rule) and labels, 422 with causes;
//   * a status subresource that is the only way to change status;
//   * finalizers: a delete of an object with finalizers sets
//     deletionTimestamp, removing the last finalizer then deletes it; no new
//     finalizers while deleting; delete preconditions (uid, resource version);
//   * objects of namespaced kinds need an existing namespace; deleting a
//     namespace deletes its objects (by the same rules); "default",
//     "kube-system", "kube-public" and "kube-node-lease" exist from the start;
//   * label selectors (apis/meta's parser, as the client's) and field
//     selectors (metadata.name, metadata.namespace and the fields each kind
//     lists) on lists and watches;
//   * list paging with continue tokens, which expire (410 Expired) with the
//     history;
//   * watches from a resource version, replayed from a bounded event history
//     (410 Expired once it is compacted), with bookmarks; an object leaving a
//     watch's selector is seen as DELETED, entering it as ADDED;
//   * merge, JSON and strategic merge patches (the last for built-in kinds
//     only, 415 otherwise), and server-side apply with field ownership in
//     managedFields, conflicts (409, with the real server's message) and
//     force;
//   * fault injection per request (an error status, or a connection closed
//     without an answer), and hooks to drop watches, send bookmarks and
//     compact the history.
// Not served: protobuf, Table output (clients print their own columns),
// garbage collection of owned objects, admission, conversion between versions
// (every version of a kind shares its objects), list snapshots (a continued
// list sees the current state), field validation (every field is accepted).
//
// The parts: routing.cc (paths to verbs), api.cc (the verbs and their one
// commit path), store.cc (objects, versions, history, watches),
// field_manager.cc (managedFields and server-side apply), defaults.cc,
// validation.cc, discovery.cc (kinds and the documents describing them),
// status.cc (failure answers); this file's .cc is the HTTP transport.
//
// Thread-safety: every method may be called from any thread while requests
// are served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json_codec.h"
#include "testing/test_certs.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sentrel::testing {

namespace fake_kube {
class Api;
struct Watcher;
}  // namespace fake_kube

// How the server keeps metadata.generation of a kind.
enum class FakeGeneration {
  kNone,  // never set (ConfigMap, Secret, Pod, Service, Namespace, Node, RBAC, ...)
  // 1 at creation, then bumped by each change outside metadata (and outside
  // status, with a status subresource): custom resources and most built-in
  // kinds that have one.
  kSpec,
  kSpecAndAnnotations,  // ... and by annotation changes (Deployment)
  kSpecAndLabels,       // ... and by label changes (EndpointSlice)
};

// The rule metadata.name must follow at creation.
enum class FakeNameRule {
  kDnsSubdomain,  // most kinds: lower case, digits, '-' and '.', at most 253
  kDnsLabel,      // Namespace: lower case, digits and '-', at most 63
  kDns1035Label,  // Service: a DNS label that starts with a letter
  kPathSegment,   // RBAC kinds: anything but ".", "..", '/' and '%'
};

struct FakeKind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  std::string resource;  // plural
  bool namespaced = true;
  bool status_subresource = false;
  // Built-in kinds take strategic merge patches and updates without a
  // resource version; custom resources do not.
  bool built_in = false;
  // Field selector labels beside metadata.name and metadata.namespace.
  std::vector<std::string> selectable_fields = {};
  // Discovery: the short names ("cm") and categories ("all") clients resolve.
  std::vector<std::string> short_names = {};
  std::vector<std::string> categories = {};
  FakeGeneration generation = FakeGeneration::kSpec;
  FakeNameRule name_rule = FakeNameRule::kDnsSubdomain;
};

// The built-in kinds registered at start: core (namespaces, configmaps,
// secrets, pods, services, serviceaccounts, nodes), apps deployments, RBAC
// roles and bindings, discovery endpoint slices, storage classes and CRDs.
std::vector<FakeKind> BuiltInKinds();

// A request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string authorization;   // the Authorization header
  std::string client_cert_cn;  // common name of a verified client certificate
  std::string content_type;
  std::string accept;  // the Accept header
  std::string body;
};

// An injected failure for the requests it matches.
struct FakeFault {
  std::string method;       // empty: any
  std::string path_regex;   // must match the whole path; empty: any
  bool watch_only = false;  // only watch requests
  int times = 1;            // how many requests; zero or negative: all
  // Answer with this status and a Status body (or `body` as it stands: a
  // malformed or hostile answer, 200 too)...
  int status = 0;
  std::string reason;  // default: the code's reason
  std::string message;
  std::optional<int> retry_after_seconds;
  std::optional<std::string> body;
  // ...or close the connection without answering.
  bool close_connection = false;
  // ...or leave the request unanswered until the fake stops, as a server
  // that hangs: the client has to give up on its own (or the test lets it
  // through with ReleaseHeld).
  bool hold = false;
};

struct FakeKubeOptions {
  // Serve HTTPS with a certificate of `ca()`; client certificates of that CA
  // are accepted and recorded.
  bool tls = false;
  // Events kept for watches and continue tokens.
  size_t history_limit = 10000;
  // Bookmarks to watches that ask for them, this often; zero: only through
  // SendBookmarks().
  Duration bookmark_interval{0};
  // Time of creation and deletion stamps; null for the real clock.
  Clock* clock = nullptr;
  // The version /version and the OpenAPI documents report.
  std::string server_version = "v1.32.0";
};

class FakeKubeServer {
 public:
  explicit FakeKubeServer(FakeKubeOptions options = {});
  ~FakeKubeServer();
  FakeKubeServer(const FakeKubeServer&) = delete;
  FakeKubeServer& operator=(const FakeKubeServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS).
  std::string url() const;
  int port() const { return port_; }
  // The CA of the server certificate (TLS only).
  const TestCA& ca() const { return *ca_; }
  // A kubeconfig (YAML text) that reaches this server (TLS only) as the user
  // "agent" with the bearer token "kube-token".
  std::string Kubeconfig() const;

  // Serves `kind` (replacing a registration of the same group, version and
  // resource).
  void AddKind(const FakeKind& kind);
  void RemoveKind(const std::string& group, const std::string& version,
                  const std::string& resource);

  // Stores `object` as a create through the API would (defaults, version,
  // event), without HTTP or faults; returns the stored object. Throws
  // std::runtime_error with the Status message when the create is refused.
  json::Json Create(const json::Json& object);
  // The stored object, or nullopt.
  std::optional<json::Json> Get(const std::string& group, const std::string& resource,
                                const std::string& ns, const std::string& name) const;

  void InjectFault(FakeFault fault);
  void ClearFaults();
  // Serves the requests that a `hold` fault holds now as if they had not
  // been held.
  void ReleaseHeld();

  std::vector<FakeRequest> Requests() const;
  // Blocks until a request of `method` whose whole path matches
  // `path_regex` has arrived; false after `timeout`.
  bool WaitForRequest(const std::string& method, const std::string& path_regex,
                      Duration timeout = std::chrono::seconds(10)) const;
  void ClearRequests();

  // Breaks every open watch connection without ending its stream properly.
  void DropWatches();
  // Sends a bookmark with the current resource version to every watch that
  // allows bookmarks.
  void SendBookmarks();
  // Forgets the event history: watches and continue tokens from a resource
  // version before now answer 410 Expired.
  void CompactHistory();
  // Blocks until at least `n` watches are open; false after `timeout`.
  bool WaitForWatches(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  // The current resource version.
  std::string ResourceVersion() const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Streams the lines of an open watch until it ends or breaks.
  void Stream(std::shared_ptr<fake_kube::Watcher> watcher, httplib::Response& res);

  const FakeKubeOptions options_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread listener_;

  mutable std::mutex mu_;               // guards everything below
  mutable std::condition_variable cv_;  // a change, a watch opened or closed, stopping
  bool stopping_ = false;
  std::unique_ptr<fake_kube::Api> api_;
  std::vector<FakeFault> faults_;
  uint64_t releases_ = 0;  // ReleaseHeld calls so far
  std::vector<FakeRequest> requests_;
};

}  // namespace sentrel::testing
