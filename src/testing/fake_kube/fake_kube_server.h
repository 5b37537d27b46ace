// An in-process Kubernetes API server for tests, over HTTP (or HTTPS) on
// 127.0.0.1.
//
// It speaks the wire protocol of the real server for the verbs the agent
// uses, and keeps the server's rules honest:
//   * discovery (/api, /apis, group-version resource lists) of the registered
//     kinds, which tests can change while it runs;
//   * create, get, list, update, delete; one resource version counter over
//     all objects; an update with a stale resource version is a 409; custom
//     resources refuse updates without one;
//   * server-set fields: uid, creationTimestamp, generation (1, then bumped
//     on changes outside metadata and, with a status subresource, status),
//     and the defaults of built-in kinds that controllers compare against
//     (service and container port protocols, targetPort, pod and deployment
//     defaults, Secret type and stringData, namespace phase and name label);
//   * a status subresource that is the only way to change status;
//   * finalizers: a delete of an object with finalizers sets
//     deletionTimestamp, removing the last finalizer then deletes it; no new
//     finalizers while deleting; delete preconditions (uid, resource version);
//   * objects of namespaced kinds need an existing namespace; deleting a
//     namespace deletes its objects (by the same rules); "default" and
//     "kube-system" exist from the start;
//   * label selectors and field selectors (metadata.name, metadata.namespace
//     and the fields each kind lists) on lists and watches;
//   * list paging with continue tokens, which expire (410) with the history;
//   * watches from a resource version, replayed from a bounded event history
//     (410 Expired once it is compacted), with bookmarks; an object leaving a
//     watch's selector is seen as DELETED, entering it as ADDED;
//   * merge, JSON and strategic merge patches (the last for built-in kinds
//     only, 415 otherwise), and server-side apply with field ownership in
//     managedFields, conflicts (409) and force;
//   * fault injection per request (an error status, or a connection closed
//     without an answer), and hooks to drop watches, send bookmarks and
//     compact the history.
// Not served: garbage collection of owned objects, admission, conversion
// between versions (every version of a kind shares its objects), list
// snapshots (a continued list sees the current state).
//
// Thread-safety: every method may be called from any thread while requests
// are served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json_codec.h"
#include "testing/fake_kube/test_pki.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sentrel::testing {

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
  std::string body;
};

// An injected failure for the requests it matches.
struct FakeFault {
  std::string method;       // empty: any
  std::string path_regex;   // must match the whole path; empty: any
  bool watch_only = false;  // only watch requests
  int times = 1;            // how many requests; zero or negative: all
  // Answer with this status and a Status body...
  int status = 0;
  std::string reason;  // default: the code's reason
  std::string message;
  std::optional<int> retry_after_seconds;
  // ...or close the connection without answering.
  bool close_connection = false;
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
  const TestCertificateAuthority& ca() const { return *ca_; }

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

  std::vector<FakeRequest> Requests() const;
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

  // Records of the implementation, declared here for its helpers.
  struct Watcher;
  struct Event;
  struct Reply;

 private:
  struct Kind;
  using Store = std::map<std::string, json::Json>;  // by "namespace/name"

  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply Route(const FakeRequest& request, httplib::Response& res);
  Reply Discovery(const std::vector<std::string>& segments) const;

  // Object verbs; mu_ held.
  Reply DoList(const Kind& kind, const std::string& ns, const FakeRequest& request) const;
  Reply DoWatch(const Kind& kind, const std::string& ns, const FakeRequest& request,
                httplib::Response& res);
  // With `applied`, the create of a server-side apply owning those fields.
  Reply DoCreate(const Kind& kind, const std::string& ns, json::Json body,
                 const std::string& manager,
                 const std::set<std::vector<std::string>>* applied = nullptr);
  Reply DoUpdate(const Kind& kind, const std::string& ns, const std::string& name, json::Json body,
                 bool status, const std::string& manager);
  Reply DoPatch(const Kind& kind, const std::string& ns, const std::string& name,
                const FakeRequest& request, bool status, const std::string& manager);
  Reply DoApply(const Kind& kind, const std::string& ns, const std::string& name,
                const FakeRequest& request, const std::string& manager);
  Reply DoDelete(const Kind& kind, const std::string& ns, const std::string& name,
                 const FakeRequest& request);
  Reply DeleteObject(const Kind& kind, const std::string& key, const json::Json& preconditions);
  // Stores `updated` in place of `old` (both whole objects): generation,
  // finalizer rules, no-op detection, version and event.
  Reply Commit(const Kind& kind, const std::string& key, const json::Json& old, json::Json updated);

  const Kind* FindKind(const std::string& group, const std::string& version,
                       const std::string& resource) const;
  const Kind* FindKindOf(const json::Json& object) const;
  const Kind* NamespaceKind() const;
  Store& StoreOf(const Kind& kind);
  const Store* FindStore(const Kind& kind) const;
  std::string NextVersion();
  std::string Now() const;
  void Record(std::string type, const Kind& kind, const json::Json& object,
              const json::Json& previous);
  void Notify(const Event& event);

  const FakeKubeOptions options_;
  std::unique_ptr<TestCertificateAuthority> ca_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread listener_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Kind>> kinds_;
  std::map<std::string, Store> stores_;  // by "group/resource"
  uint64_t version_ = 0;
  std::deque<std::shared_ptr<const Event>> history_;
  uint64_t compacted_ = 0;  // versions up to this one are gone from the history
  std::list<std::shared_ptr<Watcher>> watchers_;
  std::vector<FakeFault> faults_;
  std::vector<FakeRequest> requests_;
  uint64_t next_cluster_ip_ = 1;
};

}  // namespace sentrel::testing
