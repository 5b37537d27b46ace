#include "testing/fake_kube/fake_kube_server.h"

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include "base/text.h"
#include "base/yaml.h"
#include "testing/fake_kube/patch.h"
#include "testing/fake_kube/selectors.h"

namespace sentrel::testing {

using json::Json;

struct FakeKubeServer::Kind {
  FakeKind spec;
  std::string store_key;    // "group/resource": every version shares the objects
  std::string api_version;  // "group/version" or "version"
};

struct FakeKubeServer::Event {
  uint64_t version;
  std::string store_key;
  std::string type;  // ADDED, MODIFIED, DELETED
  Json object;
  Json previous;  // null for ADDED
};

struct FakeKubeServer::Watcher {
  std::string store_key;
  std::string ns;  // empty: all
  LabelSelector labels;
  FieldSelector fields;
  std::string api_version;
  std::string kind;
  bool bookmarks = false;
  std::deque<std::string> lines;
  bool drop = false;
  bool end = false;  // the stream ends after the queued lines
  std::optional<TimePoint> deadline;
  TimePoint next_bookmark;
};

struct FakeKubeServer::Reply {
  int status = 200;
  Json body;
  std::optional<int> retry_after;
  bool streaming = false;  // the response has been set up already
};

namespace {

using Path = std::vector<std::string>;
using FieldSet = std::set<Path>;

// ---------------------------------------------------------------------------
// Status answers.

Json StatusBody(int code, const std::string& reason, const std::string& message,
                Json details = nullptr) {
  Json status = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
                 {"status", "Failure"}, {"message", message}, {"reason", reason}};
  if (!details.is_null()) status["details"] = std::move(details);
  status["code"] = code;
  return status;
}

std::string DefaultReason(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

FakeKubeServer::Reply Fail(int code, const std::string& message, std::string reason = "",
                           Json details = nullptr) {
  if (reason.empty()) reason = DefaultReason(code);
  return {code, StatusBody(code, reason, message, std::move(details))};
}

std::string Qualified(const FakeKind& kind) {
  return kind.group.empty() ? kind.resource : kind.resource + "." + kind.group;
}

Json Details(const FakeKind& kind, const std::string& name) {
  Json d = {{"name", name}, {"kind", kind.resource}};
  if (!kind.group.empty()) d["group"] = kind.group;
  return d;
}

FakeKubeServer::Reply NotFound(const FakeKind& kind, const std::string& name) {
  return Fail(404, fmt::format("{} {} not found", Qualified(kind), Quote(name)), "NotFound",
              Details(kind, name));
}

FakeKubeServer::Reply Conflict(const FakeKind& kind, const std::string& name,
                               const std::string& why) {
  return Fail(
      409,
      fmt::format("Operation cannot be fulfilled on {} {}: {}", Qualified(kind), Quote(name), why),
      "Conflict", Details(kind, name));
}

FakeKubeServer::Reply NoResource() {
  return Fail(404, "the server could not find the requested resource");
}

// ---------------------------------------------------------------------------
// Object access.

Json& Meta(Json& object) {
  Json& m = object["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string MetaText(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains("metadata")) return "";
  return Text(object["metadata"], key);
}

Json MetaValue(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains("metadata") || !object["metadata"].is_object()) {
    return nullptr;
  }
  const Json& m = object["metadata"];
  auto it = m.find(key);
  return it == m.end() ? Json() : *it;
}

std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

std::string KeyOf(const Json& object) {
  return Key(MetaText(object, "namespace"), MetaText(object, "name"));
}

// `object` with the members named in `skip` removed from the top level.
Json Without(const Json& object, std::initializer_list<const char*> skip) {
  Json out = object;
  for (const char* k : skip) out.erase(k);
  return out;
}

Json WithApiVersion(Json object, const std::string& api_version) {
  if (object.is_object()) object["apiVersion"] = api_version;
  return object;
}

std::string FieldText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// The value of a dotted field path ("spec.nodeName").
std::optional<std::string> FieldValue(const Json& object, std::string_view field) {
  const Json* cur = &object;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    std::string part(field.substr(start, dot - start));
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(part);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return FieldText(*cur);
}

std::string Base64(std::string_view data) { return sentrel::EncodeBase64(data); }

std::optional<std::string> Unbase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      continue;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 5; ++i) s.push_back(kChars[rng() % (sizeof(kChars) - 1)]);
  return s;
}

// ---------------------------------------------------------------------------
// Server defaults of built-in kinds.

void Default(Json& object, const char* key, Json value) {
  if (!object.contains(key) || object[key].is_null()) object[key] = std::move(value);
}

void DefaultPorts(Json& ports) {
  if (!ports.is_array()) return;
  for (Json& p : ports) {
    if (p.is_object()) Default(p, "protocol", "TCP");
  }
}

void DefaultPodSpec(Json& spec) {
  if (!spec.is_object()) return;
  Default(spec, "restartPolicy", "Always");
  Default(spec, "dnsPolicy", "ClusterFirst");
  Default(spec, "schedulerName", "default-scheduler");
  Default(spec, "terminationGracePeriodSeconds", 30);
  Default(spec, "securityContext", Json::object());
  for (const char* list : {"containers", "initContainers"}) {
    if (!spec.contains(list) || !spec[list].is_array()) continue;
    for (Json& c : spec[list]) {
      if (!c.is_object()) continue;
      std::string image = Text(c, "image");
      std::string tail = image.substr(
          image.find_last_of('/') == std::string::npos ? 0 : image.find_last_of('/') + 1);
      bool latest = tail.find('@') == std::string::npos &&
                    (tail.find(':') == std::string::npos || tail.ends_with(":latest"));
      Default(c, "imagePullPolicy", latest ? "Always" : "IfNotPresent");
      Default(c, "terminationMessagePath", "/dev/termination-log");
      Default(c, "terminationMessagePolicy", "File");
      Default(c, "resources", Json::object());
      if (c.contains("ports")) DefaultPorts(c["ports"]);
    }
  }
}

// ---------------------------------------------------------------------------
// Field ownership (managedFields, minimal): objects are walked into, lists
// and scalars are owned whole.

bool Untracked(const Path& path) {
  if (path.size() == 1) {
    return path[0] == "apiVersion" || path[0] == "kind";
  }
  if (path.size() == 2 && path[0] == "metadata") {
    static const std::set<std::string> kServer = {"name",
                                                  "namespace",
                                                  "uid",
                                                  "resourceVersion",
                                                  "generation",
                                                  "creationTimestamp",
                                                  "deletionTimestamp",
                                                  "deletionGracePeriodSeconds",
                                                  "managedFields",
                                                  "selfLink"};
    return kServer.count(path[1]) > 0;
  }
  return false;
}

void Leaves(const Json& value, Path& prefix, FieldSet& out) {
  if (value.is_object() && !value.empty()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      prefix.push_back(it.key());
      if (!Untracked(prefix)) Leaves(it.value(), prefix, out);
      prefix.pop_back();
    }
    return;
  }
  if (!prefix.empty()) out.insert(prefix);
}

FieldSet LeavesOf(const Json& object) {
  FieldSet out;
  Path prefix;
  Leaves(object, prefix, out);
  return out;
}

const Json* At(const Json& root, const Path& path) {
  const Json* cur = &root;
  for (const std::string& p : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void SetAt(Json& root, const Path& path, const Json& value) {
  Json* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Json& next = (*cur)[path[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  (*cur)[path.back()] = value;
}

void EraseAt(Json& root, const Path& path) {
  Json* cur = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object() || !cur->contains(path[i])) return;
    cur = &(*cur)[path[i]];
  }
  if (cur->is_object()) cur->erase(path.back());
}

bool Related(const Path& a, const Path& b) {
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + n, b.begin());
}

std::string PathText(const Path& path) {
  std::string s;
  for (const std::string& p : path) s += "." + p;
  return s;
}

struct Manager {
  std::string manager;
  std::string operation;
  std::string api_version;
  std::string time;
  std::string subresource;
  FieldSet fields;
};

void DecodeFields(const Json& tree, Path& prefix, FieldSet& out) {
  if (!tree.is_object()) return;
  bool leaf = tree.empty() || tree.contains(".");
  if (leaf && !prefix.empty()) out.insert(prefix);
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it.key().starts_with("f:")) continue;
    prefix.push_back(it.key().substr(2));
    DecodeFields(it.value(), prefix, out);
    prefix.pop_back();
  }
}

Json EncodeFields(const FieldSet& fields) {
  Json tree = Json::object();
  for (const Path& path : fields) {
    Json* cur = &tree;
    for (const std::string& p : path) {
      Json& next = (*cur)["f:" + p];
      if (!next.is_object()) next = Json::object();
      cur = &next;
    }
  }
  return tree;
}

std::vector<Manager> ParseManagers(const Json& object) {
  std::vector<Manager> out;
  Json list = MetaValue(object, "managedFields");
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    Manager m{Text(e, "manager"), Text(e, "operation"),   Text(e, "apiVersion"),
              Text(e, "time"),    Text(e, "subresource"), {}};
    Path prefix;
    if (e.contains("fieldsV1")) DecodeFields(e["fieldsV1"], prefix, m.fields);
    out.push_back(std::move(m));
  }
  return out;
}

void StoreManagers(Json& object, std::vector<Manager> managers) {
  // A manager that owns nothing any more is dropped; fields that are gone
  // from the object are owned by no one.
  Json list = Json::array();
  for (Manager& m : managers) {
    for (auto it = m.fields.begin(); it != m.fields.end();) {
      const Json* v = At(object, *it);
      bool leaf = v != nullptr && !(v->is_object() && !v->empty());
      it = leaf ? std::next(it) : m.fields.erase(it);
    }
    if (m.fields.empty()) continue;
    Json e = {{"manager", m.manager},        {"operation", m.operation},
              {"apiVersion", m.api_version}, {"time", m.time},
              {"fieldsType", "FieldsV1"},    {"fieldsV1", EncodeFields(m.fields)}};
    if (!m.subresource.empty()) e["subresource"] = m.subresource;
    list.push_back(std::move(e));
  }
  Json& meta = Meta(object);
  if (list.empty()) {
    meta.erase("managedFields");
  } else {
    meta["managedFields"] = std::move(list);
  }
}

Manager& Entry(std::vector<Manager>& managers, const std::string& name, const std::string& op,
               const std::string& subresource) {
  for (Manager& m : managers) {
    if (m.manager == name && m.operation == op && m.subresource == subresource) return m;
  }
  managers.push_back(Manager{name, op, "", "", subresource, {}});
  return managers.back();
}

// Gives `manager` the fields that changed from `old` to `updated`, taking
// them from every other manager.
void TrackUpdate(const Json& old, Json& updated, const std::string& manager,
                 const std::string& subresource, const std::string& api_version,
                 const std::string& now) {
  std::vector<Manager> managers = ParseManagers(old);
  FieldSet changed;
  for (const Path& p : LeavesOf(updated)) {
    const Json* before = At(old, p);
    if (before == nullptr || *before != *At(updated, p)) changed.insert(p);
  }
  if (!changed.empty()) {
    for (Manager& m : managers) {
      for (auto it = m.fields.begin(); it != m.fields.end();) {
        bool taken = std::any_of(changed.begin(), changed.end(),
                                 [&](const Path& c) { return Related(c, *it); });
        it = taken ? m.fields.erase(it) : std::next(it);
      }
    }
    Manager& mine = Entry(managers, manager, "Update", subresource);
    mine.fields.insert(changed.begin(), changed.end());
    mine.api_version = api_version;
    mine.time = now;
  }
  StoreManagers(updated, std::move(managers));
}

// ---------------------------------------------------------------------------
// Continue tokens: the list's version and the key to continue after.

std::string EncodeContinue(uint64_t version, const std::string& after) {
  return Base64(Json{{"rv", version}, {"start", after}}.dump());
}

std::optional<std::pair<uint64_t, std::string>> DecodeContinue(const std::string& token) {
  std::optional<std::string> text = Unbase64(token);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("rv") || !j["rv"].is_number_unsigned() ||
      !j.contains("start") || !j["start"].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(j["rv"].get<uint64_t>(), j["start"].get<std::string>());
}

std::optional<uint64_t> ParseVersion(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string QueryValue(const FakeRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? "" : it->second;
}

bool QueryFlag(const FakeRequest& request, const char* name) {
  std::string v = QueryValue(request, name);
  return v == "true" || v == "1";
}

std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Shuts down this server's end of connections from `peer_port` (every
// connection when -1), so that the thread serving it sees the end at once.
void ShutdownConnections(int server_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != server_port) {
      continue;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer_port >= 0 && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != peer_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

std::string PeerCommonName(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  SSL* ssl = const_cast<SSL*>(req.ssl);
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<FakeKind> BuiltInKinds() {
  return {
      {"", "v1", "Namespace", "namespaces", false, true, true, {"status.phase"}},
      {"", "v1", "ConfigMap", "configmaps", true, false, true},
      {"", "v1", "Secret", "secrets", true, false, true, {"type"}},
      {"",
       "v1",
       "Pod",
       "pods",
       true,
       true,
       true,
       {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
        "status.phase", "status.podIP"}},
      {"", "v1", "Service", "services", true, true, true},
      {"", "v1", "ServiceAccount", "serviceaccounts", true, false, true},
      {"", "v1", "Node", "nodes", false, true, true, {"spec.unschedulable"}},
      {"apps", "v1", "Deployment", "deployments", true, true, true},
      {"rbac.authorization.k8s.io", "v1", "Role", "roles", true, false, true},
      {"rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", true, false, true},
      {"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", false, false, true},
      {"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings", false, false,
       true},
      {"discovery.k8s.io", "v1", "EndpointSlice", "endpointslices", true, false, true},
      {"storage.k8s.io", "v1", "StorageClass", "storageclasses", false, false, true},
      {"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions", false,
       true, true},
  };
}

FakeKubeServer::FakeKubeServer(FakeKubeOptions options) : options_(std::move(options)) {
  for (const FakeKind& k : BuiltInKinds()) AddKind(k);
  for (const char* ns : {"default", "kube-system"}) {
    Create(Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }

  if (options_.tls) {
    ca_ = std::make_unique<TestCertificateAuthority>();
    KeyPair pair = ca_->IssueServer();
    std::string ca_pem = ca_->ca_pem();
    server_ = std::make_unique<httplib::SSLServer>([pair, ca_pem](SSL_CTX& ctx) {
      auto read_cert = [](const std::string& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return cert;
      };
      X509* cert = read_cert(pair.cert_pem);
      X509* ca = read_cert(ca_pem);
      BIO* bio = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      bool ok = cert != nullptr && ca != nullptr && key != nullptr &&
                SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1;
      // Ask for a client certificate, verify one that is sent, and let
      // token users in without one.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      X509_free(cert);
      X509_free(ca);
      EVP_PKEY_free(key);
      return ok;
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake kube server: invalid TLS setup");
  // Without it, a response written in two parts waits for the delayed ACK.
  server_->set_tcp_nodelay(true);
  // Every watch holds a worker for as long as it is open.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake kube server: cannot listen on 127.0.0.1");
  listener_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the server runs: wait, so that the destructor
  // cannot miss it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeKubeServer::~FakeKubeServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  // Idle keep-alive connections would hold their workers for seconds.
  ShutdownConnections(port_, -1);
  if (listener_.joinable()) listener_.join();
}

std::string FakeKubeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

void FakeKubeServer::AddKind(const FakeKind& kind) {
  std::lock_guard lock(mu_);
  auto k = std::make_unique<Kind>();
  k->spec = kind;
  k->store_key = kind.group + "/" + kind.resource;
  k->api_version = kind.group.empty() ? kind.version : kind.group + "/" + kind.version;
  for (auto& existing : kinds_) {
    if (existing->spec.group == kind.group && existing->spec.version == kind.version &&
        existing->spec.resource == kind.resource) {
      existing = std::move(k);
      return;
    }
  }
  kinds_.push_back(std::move(k));
}

void FakeKubeServer::RemoveKind(const std::string& group, const std::string& version,
                                const std::string& resource) {
  std::lock_guard lock(mu_);
  std::erase_if(kinds_, [&](const std::unique_ptr<Kind>& k) {
    return k->spec.group == group && k->spec.version == version && k->spec.resource == resource;
  });
}

const FakeKubeServer::Kind* FakeKubeServer::FindKind(const std::string& group,
                                                     const std::string& version,
                                                     const std::string& resource) const {
  for (const auto& k : kinds_) {
    if (k->spec.group == group && k->spec.version == version && k->spec.resource == resource) {
      return k.get();
    }
  }
  return nullptr;
}

const FakeKubeServer::Kind* FakeKubeServer::FindKindOf(const Json& object) const {
  std::string api_version = Text(object, "apiVersion");
  std::string kind = Text(object, "kind");
  for (const auto& k : kinds_) {
    if (k->api_version == api_version && k->spec.kind == kind) return k.get();
  }
  return nullptr;
}

const FakeKubeServer::Kind* FakeKubeServer::NamespaceKind() const {
  return FindKind("", "v1", "namespaces");
}

FakeKubeServer::Store& FakeKubeServer::StoreOf(const Kind& kind) { return stores_[kind.store_key]; }

const FakeKubeServer::Store* FakeKubeServer::FindStore(const Kind& kind) const {
  auto it = stores_.find(kind.store_key);
  return it == stores_.end() ? nullptr : &it->second;
}

std::string FakeKubeServer::NextVersion() { return std::to_string(++version_); }

std::string FakeKubeServer::Now() const {
  Clock& clock = options_.clock != nullptr ? *options_.clock : RealClock();
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.SystemNow());
  return FormatRFC3339Nano(now);
}

std::string FakeKubeServer::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(version_);
}

// ---------------------------------------------------------------------------
// Test hooks.

Json FakeKubeServer::Create(const Json& object) {
  std::lock_guard lock(mu_);
  const Kind* kind = FindKindOf(object);
  if (kind == nullptr) {
    throw std::runtime_error("fake kube server: no kind registered for " + object.dump());
  }
  std::string ns = MetaText(object, "namespace");
  if (kind->spec.namespaced && ns.empty()) ns = "default";
  Reply reply = DoCreate(*kind, ns, object, "test");
  if (reply.status >= 300) throw std::runtime_error(Text(reply.body, "message"));
  return reply.body;
}

std::optional<Json> FakeKubeServer::Get(const std::string& group, const std::string& resource,
                                        const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = stores_.find(group + "/" + resource);
  if (it == stores_.end()) return std::nullopt;
  auto obj = it->second.find(Key(ns, name));
  if (obj == it->second.end()) return std::nullopt;
  return obj->second;
}

void FakeKubeServer::InjectFault(FakeFault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FakeKubeServer::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<FakeRequest> FakeKubeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeKubeServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKubeServer::DropWatches() {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) w->drop = true;
  cv_.notify_all();
}

void FakeKubeServer::SendBookmarks() {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) {
    if (!w->bookmarks || w->end) continue;
    Json object = {{"kind", w->kind},
                   {"apiVersion", w->api_version},
                   {"metadata", {{"resourceVersion", std::to_string(version_)}}}};
    w->lines.push_back(Json{{"type", "BOOKMARK"}, {"object", object}}.dump() + "\n");
  }
  cv_.notify_all();
}

void FakeKubeServer::CompactHistory() {
  std::lock_guard lock(mu_);
  history_.clear();
  compacted_ = version_;
}

bool FakeKubeServer::WaitForWatches(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(watchers_.begin(), watchers_.end(), [](const auto& w) {
             return !w->end && !w->drop;
           })) >= n;
  });
}

// ---------------------------------------------------------------------------
// Events.

void FakeKubeServer::Record(std::string type, const Kind& kind, const Json& object,
                            const Json& previous) {
  auto event = std::make_shared<Event>(
      Event{ParseVersion(MetaText(object, "resourceVersion")).value_or(version_), kind.store_key,
            std::move(type), object, previous});
  history_.push_back(event);
  while (history_.size() > options_.history_limit) {
    compacted_ = history_.front()->version;
    history_.pop_front();
  }
  Notify(*event);
}

struct WatchFilter {
  static bool Visible(const FakeKubeServer::Watcher& w, const Json& object) {
    if (!w.ns.empty() && MetaText(object, "namespace") != w.ns) return false;
    if (!w.labels.Matches(MetaValue(object, "labels"))) return false;
    return w.fields.Matches([&](std::string_view field) { return FieldValue(object, field); });
  }

  // The line a watcher sees for `event`, or empty.
  static std::string Line(const FakeKubeServer::Watcher& w, const FakeKubeServer::Event& e) {
    bool now = Visible(w, e.object);
    bool before = !e.previous.is_null() && Visible(w, e.previous);
    std::string type;
    if (e.type == "ADDED") {
      if (now) type = "ADDED";
    } else if (e.type == "DELETED") {
      if (before || now) type = "DELETED";
    } else if (before && now) {
      type = "MODIFIED";
    } else if (now) {
      type = "ADDED";
    } else if (before) {
      type = "DELETED";
    }
    if (type.empty()) return "";
    return Json{{"type", type}, {"object", WithApiVersion(e.object, w.api_version)}}.dump() + "\n";
  }
};

void FakeKubeServer::Notify(const Event& event) {
  for (auto& w : watchers_) {
    if (w->store_key != event.store_key || w->end) continue;
    std::string line = WatchFilter::Line(*w, event);
    if (!line.empty()) w->lines.push_back(std::move(line));
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// HTTP.

void FakeKubeServer::Handle(const httplib::Request& req, httplib::Response& res) {
  FakeRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [k, v] : req.params) request.query.emplace(k, v);
  request.authorization = req.get_header_value("Authorization");
  request.content_type = req.get_header_value("Content-Type");
  request.body = req.body;
  request.client_cert_cn = PeerCommonName(req);
  std::string user_agent = req.get_header_value("User-Agent");

  std::optional<FakeFault> fault;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    bool watch = QueryFlag(request, "watch");
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != request.method) continue;
      if (it->watch_only && !watch) continue;
      if (!it->path_regex.empty() && !std::regex_match(request.path, std::regex(it->path_regex))) {
        continue;
      }
      fault = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }
  if (fault) {
    if (fault->close_connection) {
      ShutdownConnections(port_, req.remote_port);
      res.status = 500;
      return;
    }
    std::string reason = fault->reason.empty() ? DefaultReason(fault->status) : fault->reason;
    std::string message = fault->message.empty() ? "injected fault" : fault->message;
    res.status = fault->status;
    if (fault->retry_after_seconds) {
      res.set_header("Retry-After", std::to_string(*fault->retry_after_seconds));
    }
    res.set_content(StatusBody(fault->status, reason, message).dump(), "application/json");
    return;
  }

  if (!request.query.count("fieldManager")) {
    request.query.emplace("fieldManager", user_agent.substr(0, user_agent.find('/')));
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    try {
      reply = Route(request, res);
    } catch (const PatchError& e) {
      reply = Fail(422, e.what());
    } catch (const SelectorError& e) {
      reply = Fail(400, e.what());
    } catch (const Json::exception& e) {
      reply = Fail(400, std::string("invalid JSON: ") + e.what());
    }
  }
  if (reply.streaming) return;
  res.status = reply.status;
  if (reply.retry_after) res.set_header("Retry-After", std::to_string(*reply.retry_after));
  res.set_content(reply.body.dump(), "application/json");
}

FakeKubeServer::Reply FakeKubeServer::Route(const FakeRequest& request, httplib::Response& res) {
  std::vector<std::string> seg;
  for (size_t start = 0; start < request.path.size();) {
    size_t slash = request.path.find('/', start);
    if (slash == std::string::npos) slash = request.path.size();
    if (slash > start) seg.push_back(request.path.substr(start, slash - start));
    start = slash + 1;
  }
  if (seg.empty() || (seg[0] != "api" && seg[0] != "apis")) return NoResource();
  bool core = seg[0] == "api";
  if (seg.size() <= (core ? 2u : 3u)) {
    if (request.method != "GET") return Fail(405, "the server does not allow this method");
    return Discovery(seg);
  }
  std::string group = core ? "" : seg[1];
  std::string version = core ? seg[1] : seg[2];
  std::vector<std::string> rest(seg.begin() + (core ? 2 : 3), seg.end());

  std::string ns, resource, name, sub;
  const Kind* kind = nullptr;
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    const Kind* inner = FindKind(group, version, rest[2]);
    if (inner != nullptr && inner->spec.namespaced) {
      if (rest.size() > 5) return NoResource();
      ns = rest[1];
      resource = rest[2];
      if (rest.size() > 3) name = rest[3];
      if (rest.size() > 4) sub = rest[4];
      kind = inner;
    }
  }
  if (kind == nullptr) {
    if (rest.size() > 3) return NoResource();
    resource = rest[0];
    if (rest.size() > 1) name = rest[1];
    if (rest.size() > 2) sub = rest[2];
    kind = FindKind(group, version, resource);
    // A namespaced object is only reachable through its namespace.
    if (kind != nullptr && kind->spec.namespaced && !name.empty()) return NoResource();
  }
  if (kind == nullptr) return NoResource();
  if (!sub.empty() && !(sub == "status" && kind->spec.status_subresource)) return NoResource();

  const std::string& method = request.method;
  std::string manager = QueryValue(request, "fieldManager");
  if (name.empty()) {
    if (method == "GET") {
      return QueryFlag(request, "watch") ? DoWatch(*kind, ns, request, res)
                                         : DoList(*kind, ns, request);
    }
    if (method == "POST") {
      if (kind->spec.namespaced && ns.empty()) return NoResource();
      return DoCreate(*kind, ns, Json::parse(request.body), manager);
    }
    return Fail(405, "the server does not allow this method on the requested resource");
  }
  if (method == "GET") {
    const Store* store = FindStore(*kind);
    auto it = store == nullptr ? Store::const_iterator() : store->find(Key(ns, name));
    if (store == nullptr || it == store->end()) return NotFound(kind->spec, name);
    return {200, WithApiVersion(it->second, kind->api_version)};
  }
  if (method == "PUT") {
    return DoUpdate(*kind, ns, name, Json::parse(request.body), sub == "status", manager);
  }
  if (method == "PATCH") {
    if (MediaType(request.content_type) == "application/apply-patch+yaml") {
      if (!sub.empty()) return Fail(415, "apply to a subresource is not supported");
      return DoApply(*kind, ns, name, request, manager);
    }
    return DoPatch(*kind, ns, name, request, sub == "status", manager);
  }
  if (method == "DELETE" && sub.empty()) return DoDelete(*kind, ns, name, request);
  return Fail(405, "the server does not allow this method on the requested resource");
}

FakeKubeServer::Reply FakeKubeServer::Discovery(const std::vector<std::string>& seg) const {
  if (seg.size() == 1 && seg[0] == "api") {
    return {200,
            {{"kind", "APIVersions"},
             {"versions", Json::array({"v1"})},
             {"serverAddressByClientCIDRs",
              Json::array({{{"clientCIDR", "0.0.0.0/0"},
                            {"serverAddress", fmt::format("127.0.0.1:{}", port_)}}})}}};
  }
  // Groups and their versions in registration order; the first version
  // registered is the preferred one.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& k : kinds_) {
    if (k->spec.group.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return e.first == k->spec.group; });
    if (g == groups.end()) {
      groups.push_back({k->spec.group, {}});
      g = groups.end() - 1;
    }
    if (std::find(g->second.begin(), g->second.end(), k->spec.version) == g->second.end()) {
      g->second.push_back(k->spec.version);
    }
  }
  auto group_json = [](const std::string& name, const std::vector<std::string>& versions) {
    Json vs = Json::array();
    for (const std::string& v : versions) {
      vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
    }
    return Json{{"name", name}, {"versions", vs}, {"preferredVersion", vs[0]}};
  };
  if (seg.size() == 1) {
    Json list = Json::array();
    for (const auto& [name, versions] : groups) list.push_back(group_json(name, versions));
    return {200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}}};
  }
  if (seg.size() == 2 && seg[0] == "apis") {
    for (const auto& [name, versions] : groups) {
      if (name == seg[1]) {
        Json g = group_json(name, versions);
        g["kind"] = "APIGroup";
        g["apiVersion"] = "v1";
        return {200, g};
      }
    }
    return NoResource();
  }
  std::string group = seg[0] == "api" ? "" : seg[1];
  std::string version = seg[0] == "api" ? seg[1] : seg[2];
  Json resources = Json::array();
  for (const auto& k : kinds_) {
    if (k->spec.group != group || k->spec.version != version) continue;
    std::string singular = AsciiLower(k->spec.kind);
    resources.push_back(
        {{"name", k->spec.resource},
         {"singularName", singular},
         {"namespaced", k->spec.namespaced},
         {"kind", k->spec.kind},
         {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}}});
    if (k->spec.status_subresource) {
      resources.push_back({{"name", k->spec.resource + "/status"},
                           {"singularName", ""},
                           {"namespaced", k->spec.namespaced},
                           {"kind", k->spec.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  if (resources.empty()) return NoResource();
  return {200,
          {{"kind", "APIResourceList"},
           {"apiVersion", "v1"},
           {"groupVersion", group.empty() ? version : group + "/" + version},
           {"resources", resources}}};
}

// ---------------------------------------------------------------------------
// Reads.

namespace {

struct Selection {
  LabelSelector labels;
  FieldSelector fields;
};

std::optional<FakeKubeServer::Reply> ParseSelection(const FakeKind& kind,
                                                    const FakeRequest& request, Selection& out) {
  out.labels = LabelSelector::Parse(QueryValue(request, "labelSelector"));
  out.fields = FieldSelector::Parse(QueryValue(request, "fieldSelector"));
  for (const std::string& f : out.fields.Fields()) {
    if (f == "metadata.name" || f == "metadata.namespace") continue;
    if (std::find(kind.selectable_fields.begin(), kind.selectable_fields.end(), f) ==
        kind.selectable_fields.end()) {
      return Fail(400, fmt::format("field label not supported: {}", f));
    }
  }
  return std::nullopt;
}

bool Selected(const Selection& s, const std::string& ns, const Json& object) {
  if (!ns.empty() && MetaText(object, "namespace") != ns) return false;
  if (!s.labels.Matches(MetaValue(object, "labels"))) return false;
  return s.fields.Matches([&](std::string_view field) { return FieldValue(object, field); });
}

}  // namespace

FakeKubeServer::Reply FakeKubeServer::DoList(const Kind& kind, const std::string& ns,
                                             const FakeRequest& request) const {
  Selection selection;
  if (auto error = ParseSelection(kind.spec, request, selection)) return *error;
  int64_t limit = 0;
  if (std::string l = QueryValue(request, "limit"); !l.empty()) {
    auto v = ParseVersion(l);
    if (!v) return Fail(400, "invalid limit " + l);
    limit = static_cast<int64_t>(*v);
  }
  uint64_t list_version = version_;
  std::string after;
  if (std::string token = QueryValue(request, "continue"); !token.empty()) {
    auto decoded = DecodeContinue(token);
    if (!decoded) return Fail(400, "continue key is not valid");
    if (decoded->first < compacted_) {
      return Fail(410,
                  "The provided continue parameter is too old to display a consistent list "
                  "result. You can start a new list without the continue parameter.",
                  "Expired");
    }
    list_version = decoded->first;
    after = decoded->second;
  }

  Json items = Json::array();
  std::string last;
  bool more = false;
  int64_t remaining = 0;
  if (const Store* store = FindStore(kind)) {
    auto it = after.empty() ? store->begin() : store->upper_bound(after);
    for (; it != store->end(); ++it) {
      if (!Selected(selection, ns, it->second)) continue;
      if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
        more = true;
        ++remaining;
        continue;
      }
      Json item = WithApiVersion(it->second, kind.api_version);
      // Built-in lists carry kind and apiVersion on the list only.
      if (kind.spec.built_in) {
        item.erase("apiVersion");
        item.erase("kind");
      }
      items.push_back(std::move(item));
      last = it->first;
    }
  }
  Json meta = {{"resourceVersion", std::to_string(list_version)}};
  if (more) {
    meta["continue"] = EncodeContinue(list_version, last);
    bool filtered = !QueryValue(request, "labelSelector").empty() ||
                    !QueryValue(request, "fieldSelector").empty();
    if (!filtered) meta["remainingItemCount"] = remaining;
  }
  return {200,
          {{"kind", kind.spec.kind + "List"},
           {"apiVersion", kind.api_version},
           {"metadata", meta},
           {"items", items}}};
}

FakeKubeServer::Reply FakeKubeServer::DoWatch(const Kind& kind, const std::string& ns,
                                              const FakeRequest& request, httplib::Response& res) {
  Selection selection;
  if (auto error = ParseSelection(kind.spec, request, selection)) return *error;
  auto w = std::make_shared<Watcher>();
  w->store_key = kind.store_key;
  w->ns = ns;
  w->labels = selection.labels;
  w->fields = selection.fields;
  w->api_version = kind.api_version;
  w->kind = kind.spec.kind;
  w->bookmarks = QueryFlag(request, "allowWatchBookmarks");
  if (std::string t = QueryValue(request, "timeoutSeconds"); !t.empty()) {
    auto seconds = ParseVersion(t);
    if (!seconds) return Fail(400, "invalid timeoutSeconds " + t);
    w->deadline = SteadyClock::now() + std::chrono::seconds(*seconds);
  }
  w->next_bookmark = SteadyClock::now() + options_.bookmark_interval;

  std::string from = QueryValue(request, "resourceVersion");
  if (from.empty() || from == "0") {
    // The current state first, as ADDED events.
    if (const Store* store = FindStore(kind)) {
      for (const auto& [key, object] : *store) {
        if (!WatchFilter::Visible(*w, object)) continue;
        w->lines.push_back(
            Json{{"type", "ADDED"}, {"object", WithApiVersion(object, w->api_version)}}.dump() +
            "\n");
      }
    }
  } else {
    std::optional<uint64_t> start = ParseVersion(from);
    if (!start) return Fail(400, "invalid resource version " + Quote(from));
    if (*start < compacted_) {
      Json status = StatusBody(
          410, "Expired", fmt::format("too old resource version: {} ({})", *start, compacted_ + 1));
      w->lines.push_back(Json{{"type", "ERROR"}, {"object", status}}.dump() + "\n");
      w->end = true;
    } else {
      for (const auto& e : history_) {
        if (e->version <= *start || e->store_key != w->store_key) continue;
        std::string line = WatchFilter::Line(*w, *e);
        if (!line.empty()) w->lines.push_back(std::move(line));
      }
    }
  }
  watchers_.push_back(w);
  cv_.notify_all();

  res.status = 200;
  res.set_chunked_content_provider(
      "application/json",
      [this, w](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        while (true) {
          if (stopping_ || w->drop) return false;  // the connection breaks
          if (!w->lines.empty()) {
            std::deque<std::string> out;
            out.swap(w->lines);
            bool end = w->end;
            lock.unlock();
            for (const std::string& line : out) {
              if (!sink.write(line.data(), line.size())) return false;
            }
            if (end) sink.done();
            return true;
          }
          TimePoint now = SteadyClock::now();
          if (w->deadline && now >= *w->deadline) {
            w->end = true;
            lock.unlock();
            sink.done();
            return true;
          }
          bool periodic = w->bookmarks && options_.bookmark_interval.count() > 0;
          if (periodic && now >= w->next_bookmark) {
            Json object = {{"kind", w->kind},
                           {"apiVersion", w->api_version},
                           {"metadata", {{"resourceVersion", std::to_string(version_)}}}};
            w->lines.push_back(Json{{"type", "BOOKMARK"}, {"object", object}}.dump() + "\n");
            w->next_bookmark = now + options_.bookmark_interval;
            continue;
          }
          std::optional<TimePoint> wake = w->deadline;
          if (periodic && (!wake || w->next_bookmark < *wake)) wake = w->next_bookmark;
          if (wake) {
            cv_.wait_until(lock, *wake);
          } else {
            cv_.wait(lock);
          }
        }
      },
      [this, w](bool) {
        std::lock_guard lock(mu_);
        watchers_.remove(w);
        cv_.notify_all();
      });
  Reply reply;
  reply.streaming = true;
  return reply;
}

// ---------------------------------------------------------------------------
// Writes.

namespace {

// Defaults the real server applies that controllers compare against.
void ApplyDefaults(const FakeKind& kind, Json& object, const Json* old, uint64_t& next_ip) {
  if (!kind.group.empty() && kind.group != "apps" && kind.group != "discovery.k8s.io") return;
  if (kind.kind == "Service") {
    Json& spec = object["spec"];
    if (!spec.is_object()) spec = Json::object();
    Default(spec, "type", "ClusterIP");
    Default(spec, "sessionAffinity", "None");
    std::string type = Text(spec, "type");
    if (type != "ExternalName") {
      Default(spec, "internalTrafficPolicy", "Cluster");
      Default(spec, "ipFamilies", Json::array({"IPv4"}));
      Default(spec, "ipFamilyPolicy", "SingleStack");
      if (!spec.contains("clusterIP")) {
        const Json* kept = old != nullptr ? At(*old, {"spec", "clusterIP"}) : nullptr;
        spec["clusterIP"] =
            kept != nullptr ? *kept
                            : Json(fmt::format("10.96.{}.{}", next_ip / 250, next_ip % 250 + 1));
        if (kept == nullptr) ++next_ip;
      }
      Default(spec, "clusterIPs", Json::array({spec["clusterIP"]}));
    }
    if (spec.contains("ports") && spec["ports"].is_array()) {
      for (Json& p : spec["ports"]) {
        if (!p.is_object()) continue;
        Default(p, "protocol", "TCP");
        if (p.contains("port")) Default(p, "targetPort", p["port"]);
      }
    }
  } else if (kind.kind == "Pod") {
    if (object.contains("spec")) DefaultPodSpec(object["spec"]);
    if (!object.contains("status")) object["status"] = {{"phase", "Pending"}};
  } else if (kind.kind == "Deployment") {
    Json& spec = object["spec"];
    if (!spec.is_object()) spec = Json::object();
    Default(spec, "replicas", 1);
    Default(spec, "revisionHistoryLimit", 10);
    Default(spec, "progressDeadlineSeconds", 600);
    Default(spec, "strategy",
            {{"type", "RollingUpdate"},
             {"rollingUpdate", {{"maxSurge", "25%"}, {"maxUnavailable", "25%"}}}});
    if (spec.contains("template") && spec["template"].is_object() &&
        spec["template"].contains("spec")) {
      DefaultPodSpec(spec["template"]["spec"]);
    }
  } else if (kind.kind == "Secret") {
    Default(object, "type", "Opaque");
    if (object.contains("stringData") && object["stringData"].is_object()) {
      Json& data = object["data"];
      if (!data.is_object()) data = Json::object();
      for (auto it = object["stringData"].begin(); it != object["stringData"].end(); ++it) {
        if (it.value().is_string()) data[it.key()] = Base64(it.value().get<std::string>());
      }
      object.erase("stringData");
    }
  } else if (kind.kind == "Namespace") {
    Json& labels = Meta(object)["labels"];
    if (!labels.is_object()) labels = Json::object();
    labels["kubernetes.io/metadata.name"] = MetaText(object, "name");
    if (!object.contains("status")) object["status"] = {{"phase", "Active"}};
  } else if (kind.kind == "EndpointSlice") {
    if (object.contains("ports")) DefaultPorts(object["ports"]);
  }
}

std::set<std::string> Finalizers(const Json& object) {
  std::set<std::string> out;
  Json f = MetaValue(object, "finalizers");
  if (f.is_array()) {
    for (const Json& v : f) {
      if (v.is_string()) out.insert(v.get<std::string>());
    }
  }
  return out;
}

// Checks kind and apiVersion of a request body against the endpoint.
std::optional<FakeKubeServer::Reply> CheckBody(const FakeKind& kind, const std::string& api_version,
                                               Json& body) {
  if (!body.is_object()) return Fail(400, "the body of the request is not an object");
  std::string k = Text(body, "kind");
  std::string v = Text(body, "apiVersion");
  if (!k.empty() && k != kind.kind) {
    return Fail(400, fmt::format("the kind of the object ({}) does not match the endpoint ({})", k,
                                 kind.kind));
  }
  if (!v.empty() && v != api_version) {
    return Fail(400, fmt::format("the API version of the object ({}) does not match the "
                                 "endpoint ({})",
                                 v, api_version));
  }
  body["apiVersion"] = api_version;
  body["kind"] = kind.kind;
  return std::nullopt;
}

}  // namespace

FakeKubeServer::Reply FakeKubeServer::DoCreate(const Kind& kind, const std::string& ns, Json body,
                                               const std::string& manager,
                                               const std::set<std::vector<std::string>>* applied) {
  if (auto error = CheckBody(kind.spec, kind.api_version, body)) return *error;
  Json& meta = Meta(body);
  std::string name = Text(meta, "name");
  if (name.empty() && !Text(meta, "generateName").empty()) {
    name = Text(meta, "generateName") + RandomSuffix();
    meta["name"] = name;
  }
  if (name.empty()) {
    return Fail(422, "metadata.name: Required value: name or generateName is required", "Invalid",
                Details(kind.spec, ""));
  }
  if (kind.spec.namespaced) {
    std::string body_ns = Text(meta, "namespace");
    if (!body_ns.empty() && body_ns != ns) {
      return Fail(400,
                  "the namespace of the provided object does not match the namespace sent on "
                  "the request");
    }
    meta["namespace"] = ns;
    const Kind* namespaces = NamespaceKind();
    const Store* ns_store = namespaces == nullptr ? nullptr : FindStore(*namespaces);
    auto it = ns_store == nullptr ? Store::const_iterator() : ns_store->find(Key("", ns));
    if (ns_store == nullptr || it == ns_store->end()) {
      return Fail(404, fmt::format("namespaces {} not found", Quote(ns)), "NotFound",
                  Json{{"name", ns}, {"kind", "namespaces"}});
    }
    if (!MetaValue(it->second, "deletionTimestamp").is_null()) {
      return Fail(403, fmt::format("unable to create new content in namespace {} because it is "
                                   "being terminated",
                                   ns));
    }
  } else {
    meta.erase("namespace");
  }
  Store& store = StoreOf(kind);
  std::string key = KeyOf(body);
  if (store.count(key) != 0) {
    return Fail(409, fmt::format("{} {} already exists", Qualified(kind.spec), Quote(name)),
                "AlreadyExists", Details(kind.spec, name));
  }
  for (const char* server_set :
       {"deletionTimestamp", "deletionGracePeriodSeconds", "managedFields", "selfLink"}) {
    meta.erase(server_set);
  }
  meta["uid"] = NewUUID();
  meta["creationTimestamp"] = Now();
  meta["generation"] = 1;
  // `meta` is not used below: changes to `body` may move it.
  if (kind.spec.status_subresource) body.erase("status");
  if (!manager.empty()) {
    std::vector<Manager> managers;
    managers.push_back(
        applied != nullptr
            ? Manager{manager, "Apply", kind.api_version, Now(), "", *applied}
            : Manager{manager, "Update", kind.api_version, Now(), "", LeavesOf(body)});
    StoreManagers(body, std::move(managers));
  }
  ApplyDefaults(kind.spec, body, nullptr, next_cluster_ip_);
  Meta(body)["resourceVersion"] = NextVersion();
  store[key] = body;
  Record("ADDED", kind, body, nullptr);
  return {201, WithApiVersion(body, kind.api_version)};
}

FakeKubeServer::Reply FakeKubeServer::Commit(const Kind& kind, const std::string& key,
                                             const Json& old, Json updated) {
  std::string name = MetaText(old, "name");
  const Json& old_meta = old.at("metadata");
  {
    Json& meta = Meta(updated);
    for (const char* server_set :
         {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
          "generation", "name", "namespace"}) {
      if (old_meta.contains(server_set)) {
        meta[server_set] = old_meta.at(server_set);
      } else {
        meta.erase(server_set);
      }
    }
    meta.erase("selfLink");
  }
  updated["apiVersion"] = old.at("apiVersion");
  updated["kind"] = old.at("kind");
  ApplyDefaults(kind.spec, updated, &old, next_cluster_ip_);

  bool deleting = old_meta.contains("deletionTimestamp");
  std::set<std::string> finalizers = Finalizers(updated);
  if (deleting) {
    std::set<std::string> before = Finalizers(old);
    for (const std::string& f : finalizers) {
      if (before.count(f) == 0) {
        return Fail(422,
                    fmt::format("{} {} is invalid: metadata.finalizers: Forbidden: no new "
                                "finalizers can be added if the object is being deleted, found "
                                "new finalizers [{}]",
                                kind.spec.kind, Quote(name), Quote(f)),
                    "Invalid", Details(kind.spec, name));
      }
    }
  }
  auto comparable = [](const Json& o) {
    Json c = o;
    Meta(c).erase("resourceVersion");
    Meta(c).erase("managedFields");
    return c;
  };
  if (comparable(updated) == comparable(old)) return {200, WithApiVersion(old, kind.api_version)};

  bool spec_changed =
      kind.spec.status_subresource
          ? Without(updated, {"metadata", "status"}) != Without(old, {"metadata", "status"})
          : Without(updated, {"metadata"}) != Without(old, {"metadata"});
  if (spec_changed) {
    Meta(updated)["generation"] = old_meta.value("generation", int64_t{0}) + 1;
  }
  Meta(updated)["resourceVersion"] = NextVersion();
  Store& store = StoreOf(kind);
  if (deleting && finalizers.empty()) {
    store.erase(key);
    Record("DELETED", kind, updated, old);
  } else {
    store[key] = updated;
    Record("MODIFIED", kind, updated, old);
  }
  return {200, WithApiVersion(updated, kind.api_version)};
}

FakeKubeServer::Reply FakeKubeServer::DoUpdate(const Kind& kind, const std::string& ns,
                                               const std::string& name, Json body, bool status,
                                               const std::string& manager) {
  Store& store = StoreOf(kind);
  std::string key = Key(ns, name);
  auto it = store.find(key);
  if (it == store.end()) return NotFound(kind.spec, name);
  Json old = it->second;
  if (auto error = CheckBody(kind.spec, kind.api_version, body)) return *error;
  if (MetaText(body, "name") != name) {
    return Fail(400, fmt::format("the name of the object ({}) does not match the name on the URL "
                                 "({})",
                                 MetaText(body, "name"), name));
  }
  if (kind.spec.namespaced && !MetaText(body, "namespace").empty() &&
      MetaText(body, "namespace") != ns) {
    return Fail(400,
                "the namespace of the provided object does not match the namespace sent on the "
                "request");
  }
  std::string version = MetaText(body, "resourceVersion");
  if (version.empty() && !kind.spec.built_in) {
    return Fail(422,
                fmt::format("{} {} is invalid: metadata.resourceVersion: Invalid value: 0x0: must "
                            "be specified for an update",
                            kind.spec.kind, Quote(name)),
                "Invalid", Details(kind.spec, name));
  }
  if (!version.empty() && version != MetaText(old, "resourceVersion")) {
    return Conflict(kind.spec, name,
                    "the object has been modified; please apply your changes to the latest "
                    "version and try again");
  }
  std::string uid = MetaText(body, "uid");
  if (!uid.empty() && uid != MetaText(old, "uid")) {
    return Conflict(kind.spec, name,
                    fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: "
                                "{}",
                                uid, MetaText(old, "uid")));
  }
  Json updated;
  if (status) {
    updated = old;
    if (body.contains("status")) {
      updated["status"] = body["status"];
    } else {
      updated.erase("status");
    }
  } else {
    updated = std::move(body);
    if (kind.spec.status_subresource) {
      if (old.contains("status")) {
        updated["status"] = old["status"];
      } else {
        updated.erase("status");
      }
    }
  }
  Meta(updated)["managedFields"] = MetaValue(old, "managedFields");
  TrackUpdate(old, updated, manager, status ? "status" : "", kind.api_version, Now());
  return Commit(kind, key, old, std::move(updated));
}

FakeKubeServer::Reply FakeKubeServer::DoPatch(const Kind& kind, const std::string& ns,
                                              const std::string& name, const FakeRequest& request,
                                              bool status, const std::string& manager) {
  Store& store = StoreOf(kind);
  std::string key = Key(ns, name);
  auto it = store.find(key);
  if (it == store.end()) return NotFound(kind.spec, name);
  Json old = WithApiVersion(it->second, kind.api_version);
  Json patch = Json::parse(request.body);
  std::string type = MediaType(request.content_type);
  Json patched;
  if (type == "application/merge-patch+json") {
    patched = ApplyMergePatch(old, patch);
  } else if (type == "application/json-patch+json") {
    patched = ApplyJsonPatch(old, patch);
  } else if (type == "application/strategic-merge-patch+json") {
    if (!kind.spec.built_in) {
      return Fail(415,
                  "the body of the request was in an unknown format - accepted media types "
                  "include: application/json-patch+json, application/merge-patch+json, "
                  "application/apply-patch+yaml");
    }
    patched = ApplyStrategicMergePatch(old, patch, kind.spec.kind);
  } else {
    return Fail(415, fmt::format("the content type {} is not a patch type", Quote(type)));
  }
  if (!patched.is_object()) return Fail(422, "the patched object is not an object");
  std::string version = MetaText(patched, "resourceVersion");
  if (!version.empty() && version != MetaText(old, "resourceVersion")) {
    return Conflict(kind.spec, name,
                    "the object has been modified; please apply your changes to the latest "
                    "version and try again");
  }
  std::string uid = MetaText(patched, "uid");
  if (!uid.empty() && uid != MetaText(old, "uid")) {
    return Conflict(kind.spec, name, "Precondition failed: UID in precondition does not match");
  }
  Json updated;
  if (status) {
    updated = old;
    if (patched.contains("status")) {
      updated["status"] = patched["status"];
    } else {
      updated.erase("status");
    }
  } else {
    updated = std::move(patched);
    if (kind.spec.status_subresource) {
      if (old.contains("status")) {
        updated["status"] = old["status"];
      } else {
        updated.erase("status");
      }
    }
  }
  Meta(updated)["managedFields"] = MetaValue(old, "managedFields");
  TrackUpdate(old, updated, manager, status ? "status" : "", kind.api_version, Now());
  return Commit(kind, key, old, std::move(updated));
}

FakeKubeServer::Reply FakeKubeServer::DoApply(const Kind& kind, const std::string& ns,
                                              const std::string& name, const FakeRequest& request,
                                              const std::string& manager) {
  if (manager.empty()) {
    return Fail(400,
                "PatchOptions.meta.k8s.io is invalid: fieldManager: Required value: is "
                "required for apply patch");
  }
  Json applied = Json::parse(request.body, nullptr, false);
  if (applied.is_discarded()) applied = YamlToJson(request.body);
  if (!applied.is_object() || Text(applied, "apiVersion").empty() ||
      Text(applied, "kind").empty()) {
    return Fail(400, "an applied object needs apiVersion and kind");
  }
  if (auto error = CheckBody(kind.spec, kind.api_version, applied)) return *error;
  std::string body_name = MetaText(applied, "name");
  if (!body_name.empty() && body_name != name) {
    return Fail(400, fmt::format("the name of the object ({}) does not match the name on the URL "
                                 "({})",
                                 body_name, name));
  }
  Meta(applied)["name"] = name;
  if (kind.spec.status_subresource) applied.erase("status");
  FieldSet fields = LeavesOf(applied);

  Store& store = StoreOf(kind);
  std::string key = Key(ns, name);
  auto it = store.find(key);
  if (it == store.end()) return DoCreate(kind, ns, applied, manager, &fields);
  Json live = WithApiVersion(it->second, kind.api_version);
  std::string version = MetaText(applied, "resourceVersion");
  if (!version.empty() && version != MetaText(live, "resourceVersion")) {
    return Conflict(kind.spec, name,
                    "the object has been modified; please apply your changes to the latest "
                    "version and try again");
  }

  std::vector<Manager> managers = ParseManagers(live);
  Json causes = Json::array();
  for (Manager& m : managers) {
    if (m.manager == manager) continue;
    for (auto q = m.fields.begin(); q != m.fields.end();) {
      bool conflict = false;
      for (const Path& p : fields) {
        if (!Related(p, *q)) continue;
        const Json* theirs = At(live, *q);
        const Json* mine = At(applied, p);
        if (p == *q) {
          conflict = conflict || theirs == nullptr || *theirs != *mine;
        } else if (p.size() < q->size()) {
          // Owning a map's existence does not collide with its members.
          conflict = conflict || !(mine->is_object() && mine->empty());
        } else {
          conflict = conflict || !(theirs != nullptr && theirs->is_object() && theirs->empty());
        }
      }
      if (!conflict) {
        ++q;
        continue;
      }
      causes.push_back({{"type", "FieldManagerConflict"},
                        {"message", fmt::format("conflict with {}", Quote(m.manager))},
                        {"field", PathText(*q)}});
      q = m.fields.erase(q);  // taken over when forced
    }
  }
  if (!causes.empty() && !QueryFlag(request, "force")) {
    std::string message = fmt::format("Apply failed with {} conflict{}:", causes.size(),
                                      causes.size() == 1 ? "" : "s");
    for (const Json& c : causes) {
      message +=
          fmt::format(" {}: {}", c["message"].get<std::string>(), c["field"].get<std::string>());
    }
    Json details = Details(kind.spec, name);
    details["causes"] = causes;
    return Fail(409, message, "Conflict", details);
  }

  Json merged = live;
  for (const Path& p : fields) {
    const Json& value = *At(applied, p);
    const Json* have = At(merged, p);
    if (value.is_object() && value.empty() && have != nullptr && have->is_object()) continue;
    SetAt(merged, p, value);
  }
  Manager& mine = Entry(managers, manager, "Apply", "");
  for (const Path& q : mine.fields) {
    if (fields.count(q) != 0) continue;
    bool shared = std::any_of(managers.begin(), managers.end(), [&](const Manager& m) {
      return &m != &mine && std::any_of(m.fields.begin(), m.fields.end(),
                                        [&](const Path& o) { return Related(o, q); });
    });
    if (!shared) EraseAt(merged, q);
  }
  mine.fields = fields;
  mine.api_version = kind.api_version;
  mine.time = Now();
  if (kind.spec.status_subresource) {
    if (live.contains("status")) {
      merged["status"] = live["status"];
    } else {
      merged.erase("status");
    }
  }
  StoreManagers(merged, std::move(managers));
  return Commit(kind, key, live, std::move(merged));
}

FakeKubeServer::Reply FakeKubeServer::DoDelete(const Kind& kind, const std::string& ns,
                                               const std::string& name,
                                               const FakeRequest& request) {
  Json options = request.body.empty() ? Json::object() : Json::parse(request.body);
  if (!options.is_object()) return Fail(400, "DeleteOptions must be an object");
  std::string policy = Text(options, "propagationPolicy");
  if (policy.empty()) policy = QueryValue(request, "propagationPolicy");
  if (!policy.empty() && policy != "Orphan" && policy != "Background" && policy != "Foreground") {
    return Fail(400, fmt::format("invalid propagationPolicy {}", Quote(policy)));
  }
  std::string key = Key(ns, name);
  if (StoreOf(kind).count(key) == 0) return NotFound(kind.spec, name);
  return DeleteObject(kind, key, options.value("preconditions", Json::object()));
}

FakeKubeServer::Reply FakeKubeServer::DeleteObject(const Kind& kind, const std::string& key,
                                                   const Json& preconditions) {
  Store& store = StoreOf(kind);
  Json object = store.at(key);
  std::string name = MetaText(object, "name");
  std::string uid = Text(preconditions, "uid");
  if (!uid.empty() && uid != MetaText(object, "uid")) {
    return Conflict(kind.spec, name,
                    fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: "
                                "{}",
                                uid, MetaText(object, "uid")));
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
    if (MetaValue(object, "deletionTimestamp").is_null()) {
      Meta(object)["deletionTimestamp"] = Now();
      Meta(object)["deletionGracePeriodSeconds"] = 0;
      if (kind.spec.kind == "Namespace" && kind.spec.group.empty()) {
        object["status"] = {{"phase", "Terminating"}};
      }
      Meta(object)["resourceVersion"] = NextVersion();
      store[key] = object;
      Record("MODIFIED", kind, object, previous);
    }
  } else {
    store.erase(key);
    Meta(object)["resourceVersion"] = NextVersion();
    Record("DELETED", kind, object, previous);
  }
  if (kind.spec.kind == "Namespace" && kind.spec.group.empty()) {
    // The namespace's objects go with it, by the same rules.
    std::set<std::string> done;
    for (const auto& k : kinds_) {
      if (!k->spec.namespaced || !done.insert(k->store_key).second) continue;
      Store& contents = StoreOf(*k);
      std::string prefix = name + "/";
      std::vector<std::string> keys;
      for (auto it = contents.lower_bound(prefix);
           it != contents.end() && it->first.starts_with(prefix); ++it) {
        if (MetaValue(it->second, "deletionTimestamp").is_null()) keys.push_back(it->first);
      }
      for (const std::string& inner : keys) DeleteObject(*k, inner, Json::object());
    }
  }
  return {200, WithApiVersion(object, kind.api_version)};
}

}  // namespace sentrel::testing
