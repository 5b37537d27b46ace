// The HTTP transport of the fake API server: TLS, fault injection, the
// request record, and the streams of open watches. What a request means is
// the Api's (api.h).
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
#include <regex>
#include <stdexcept>

#include "base/text.h"
#include "testing/fake_kube/api.h"
#include "testing/fake_kube/status.h"

namespace sentrel::testing {

using fake_kube::Reply;
using json::Json;

namespace {

// Shuts down this server's end of connections from `peer_port` (every
// connection when -1), so that the thread serving it sees the end at once.
void ShutdownConnections(int server_port, int peer_port) {
  // Finds the sockets by walking the process's own open descriptors, which needs Linux's /proc;
  // when that cannot be opened, no connection is touched.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    // atoi turns "." and ".." into 0, so they are skipped together with the standard streams.
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // getsockname fails for descriptors that are not sockets. A client in this same process has
    // the server's port as its peer and not as its local port, so its end is left alone.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != server_port) {
      continue;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    // The listening socket has no peer, so it drops out here and keeps listening.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // The match is shut down but not closed: the descriptor still belongs to the thread serving
    // it, and closing it here could free the number for reuse under that thread.
    if (peer_port >= 0 && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != peer_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

std::string PeerCommonName(const httplib::Request& req) {
  // Null for plain HTTP, where no client certificate can exist.
  if (req.ssl == nullptr) return "";
  SSL* ssl = const_cast<SSL*>(req.ssl);
  // This getter adds no reference, so the certificate must not be freed. The null test is needed
  // besides the verify result, because OpenSSL reports X509_V_OK when no certificate was sent.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return "";
  // Zeroed, so a subject without a common name yields an empty string; a name over 255 bytes is
  // cut.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

bool IsWatch(const FakeRequest& request) {
  auto it = request.query.find("watch");
  return it != request.query.end() && (it->second == "true" || it->second == "1");
}

}  // namespace

// Returns only once the server is running, with port and address known, and throws when TLS setup
// or the bind fails. `api_` is built from `options_`, so that member has to be initialised first.
FakeKubeServer::FakeKubeServer(FakeKubeOptions options)
    : options_(std::move(options)), api_(std::make_unique<fake_kube::Api>(options_)) {
  if (options_.tls) {
    ca_ = std::make_unique<TestCA>("fake kube CA");
    TestCert cert =
        ca_->Issue("fake-kube", {"localhost"}, {"127.0.0.1", "::1"}, {}, std::chrono::hours(24));
    std::string ca_pem = ca_->ca().cert_pem;
    server_ = std::make_unique<httplib::SSLServer>([cert, ca_pem](SSL_CTX& ctx) {
      auto read_cert = [](const std::string& pem) {
        // The BIO reads the PEM text in place without copying it, so the string has to outlive it.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
      };
      X509* leaf = read_cert(cert.cert_pem);
      X509* ca = read_cert(ca_pem);
      BIO* bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      // The null checks come first so that a failed parse never reaches the SSL_CTX calls. Adding
      // the CA to the store is what lets client certificates issued by it verify.
      bool ok = leaf != nullptr && ca != nullptr && key != nullptr &&
                SSL_CTX_use_certificate(&ctx, leaf) == 1 &&
                SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1;
      // Ask for a client certificate, verify one that is sent, and let
      // token users in without one.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      // The context and its store took their own references, so these are released whether setup
      // succeeded or not; freeing null does nothing.
      X509_free(leaf);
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
  // One handler takes all methods and paths, leaving routing to the Api.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // Binding comes before the listener thread starts, so the port the system picked is already
  // known to url() and to the discovery documents.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake kube server: cannot listen on 127.0.0.1");
  api_->set_address(fmt::format("127.0.0.1:{}", port_));
  listener_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the server runs: wait, so that the destructor
  // cannot miss it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeKubeServer::~FakeKubeServer() {
  {
    // Set under the lock so that a held request or a stream that has just tested the flag cannot
    // go to sleep and miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  // Idle keep-alive connections would hold their workers for seconds.
  ShutdownConnections(port_, -1);
  // Joined here and not by the member's own destructor, so that the mutex, the store and the
  // server still exist while the thread winds down.
  if (listener_.joinable()) listener_.join();
}

std::string FakeKubeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

// Embeds the CA certificate, which is created only with `options_.tls`, so this is for servers
// started with TLS.
std::string FakeKubeServer::Kubeconfig() const {
  return "apiVersion: v1\nkind: Config\ncurrent-context: fake\n"
         "clusters:\n- name: fake\n  cluster:\n    server: " +
         url() + "\n    certificate-authority-data: " + EncodeBase64(ca().ca().cert_pem) +
         "\nusers:\n- name: agent\n  user:\n    token: kube-token\n"
         "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: agent\n";
}

void FakeKubeServer::AddKind(const FakeKind& kind) {
  // Worker threads read the registry while they serve requests, hence the lock.
  std::lock_guard lock(mu_);
  api_->kinds().Add(kind);
}

void FakeKubeServer::RemoveKind(const std::string& group, const std::string& version,
                                const std::string& resource) {
  std::lock_guard lock(mu_);
  api_->kinds().Remove(group, version, resource);
}

std::string FakeKubeServer::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(api_->store().version());
}

// ---------------------------------------------------------------------------
// Test hooks.

Json FakeKubeServer::Create(const Json& object) {
  std::lock_guard lock(mu_);
  Reply reply = api_->CreateObject(object, "test");
  // The new object may have queued lines for open watches; the notification wakes their streams.
  // It comes before the check below, which may throw.
  cv_.notify_all();
  if (reply.status >= 300) {
    throw std::runtime_error(reply.body.is_object() ? reply.body.value("message", "refused")
                                                    : "refused");
  }
  return reply.body;
}

std::optional<Json> FakeKubeServer::Get(const std::string& group, const std::string& resource,
                                        const std::string& ns, const std::string& name) const {
  // Returns a copy, which stays usable after the lock is gone. The key has the form
  // KindRegistry::Add builds, so the core group is an empty string: "/configmaps".
  std::lock_guard lock(mu_);
  const Json* object = api_->store().Get(group + "/" + resource, fake_kube::Key(ns, name));
  if (object == nullptr) return std::nullopt;
  return *object;
}

void FakeKubeServer::InjectFault(FakeFault fault) {
  std::lock_guard lock(mu_);
  // Order matters: Handle applies the first fault that matches a request.
  faults_.push_back(std::move(fault));
}

void FakeKubeServer::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeKubeServer::ReleaseHeld() {
  std::lock_guard lock(mu_);
  // A counter and not a flag, so that it frees just the requests already waiting; one that arrives
  // later is held until the next call.
  ++releases_;
  cv_.notify_all();
}

std::vector<FakeRequest> FakeKubeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Requests already recorded count, so call ClearRequests first to wait for a new one. The
// expression must match the whole path. Requests are recorded on arrival, so true does not mean
// that the request has taken effect.
bool FakeKubeServer::WaitForRequest(const std::string& method, const std::string& path_regex,
                                    Duration timeout) const {
  const std::regex path(path_regex);
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(requests_.begin(), requests_.end(), [&](const FakeRequest& r) {
      return r.method == method && std::regex_match(r.path, path);
    });
  });
}

void FakeKubeServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKubeServer::DropWatches() {
  // Stream sees the change only when it wakes; without the notification a watch with no deadline
  // and no bookmarks would sleep on.
  std::lock_guard lock(mu_);
  api_->store().DropWatches();
  cv_.notify_all();
}

void FakeKubeServer::SendBookmarks() {
  std::lock_guard lock(mu_);
  api_->store().SendBookmarks();
  cv_.notify_all();
}

void FakeKubeServer::CompactHistory() {
  std::lock_guard lock(mu_);
  api_->store().CompactHistory();
}

// Leaves out watches that have ended or are marked to drop, even if their streams have not closed
// yet. Returns false if fewer than `n` are open when the timeout expires.
bool FakeKubeServer::WaitForWatches(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    const auto& watchers = api_->store().watchers();
    return static_cast<size_t>(std::count_if(watchers.begin(), watchers.end(), [](const auto& w) {
             return !w->end && !w->drop;
           })) >= n;
  });
}

// ---------------------------------------------------------------------------
// HTTP.

void FakeKubeServer::Handle(const httplib::Request& req, httplib::Response& res) {
  // A request is recorded, then matched against the faults, and only then served. `mu_` is held
  // for the short steps and released before a response is written, so a slow client does not block
  // the others.
  FakeRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [k, v] : req.params) request.query.emplace(k, v);
  request.authorization = req.get_header_value("Authorization");
  request.content_type = req.get_header_value("Content-Type");
  request.accept = req.get_header_value("Accept");
  request.body = req.body;
  request.client_cert_cn = PeerCommonName(req);
  std::string user_agent = req.get_header_value("User-Agent");

  std::optional<FakeFault> fault;
  uint64_t releases = 0;
  {
    std::lock_guard lock(mu_);
    // Read in the same locked section that makes the request visible. A test that waits for the
    // request and then calls ReleaseHeld has thus always moved the counter past this value, and
    // the release cannot be missed.
    releases = releases_;
    // Recorded before faults apply and before a field manager is filled in, so Requests shows what
    // the client sent, failed requests included.
    requests_.push_back(request);
    cv_.notify_all();
    bool watch = IsWatch(request);
    // An empty method or path expression matches any request.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != request.method) continue;
      if (it->watch_only && !watch) continue;
      if (!it->path_regex.empty() && !std::regex_match(request.path, std::regex(it->path_regex))) {
        continue;
      }
      // Copied, because the entry may be erased on the next line and the fault is used after the
      // lock is released.
      fault = *it;
      // With `times` 2 the first match leaves 1 and the second erases the fault. A value of 0 is
      // not counted down, so that fault stays until ClearFaults. The break is needed as erasing
      // invalidates the iterator.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }
  if (fault && fault->hold) {
    std::unique_lock lock(mu_);
    // Waiting gives up the mutex, so other requests go on meanwhile. A request that arrived at
    // count 0 continues once ReleaseHeld makes it 1.
    cv_.wait(lock, [&] { return stopping_ || releases_ != releases; });
    if (stopping_) {
      res.status = 503;
      return;
    }
    // After its release the request is served normally; the fault's other settings are not
    // applied.
    fault.reset();
  }
  if (fault) {
    if (fault->close_connection) {
      // The client's port picks out its connection, so the client sees it end instead of getting a
      // status.
      ShutdownConnections(port_, req.remote_port);
      res.status = 500;
      return;
    }
    Reply reply = fake_kube::Fail(
        fault->status, fault->message.empty() ? "injected fault" : fault->message, fault->reason);
    res.status = fault->status;
    if (fault->retry_after_seconds) {
      res.set_header("Retry-After", std::to_string(*fault->retry_after_seconds));
    }
    // A body given with the fault replaces the generated status object but is still sent as JSON.
    res.set_content(fault->body ? *fault->body : reply.body.dump(), "application/json");
    return;
  }

  // A real server names a write's manager after the client's user agent
  // when the request does not.
  if (!request.query.count("fieldManager")) {
    // "agent/1.0 (linux)" gives "agent"; without a slash the whole header is used.
    request.query.emplace("fieldManager", user_agent.substr(0, user_agent.find('/')));
  }
  Reply reply;
  std::shared_ptr<fake_kube::Watcher> watch;
  {
    // Serving under the lock makes each request one step against the store. The notification then
    // wakes streams with new events and WaitForWatches.
    std::lock_guard lock(mu_);
    reply = api_->Serve(request, watch);
    cv_.notify_all();
  }
  // Set only when a watch was opened; otherwise, a refused watch included, `reply` holds the
  // answer.
  if (watch) {
    Stream(std::move(watch), res);
    return;
  }
  res.status = reply.status;
  if (reply.retry_after) res.set_header("Retry-After", std::to_string(*reply.retry_after));
  res.set_content(reply.raw ? *reply.raw : reply.body.dump(), reply.content_type);
}

// Returns at once: the HTTP library calls the provider afterwards, and again each time it returns
// true, until the stream is done or fails. Both callbacks hold the shared_ptr, so the watcher
// lives as long as the response.
void FakeKubeServer::Stream(std::shared_ptr<fake_kube::Watcher> w, httplib::Response& res) {
  res.status = 200;
  // A real server's type for a JSON watch; it also keeps the stream from
  // being compressed, which would hold events back until the stream ends.
  res.set_chunked_content_provider(
      "application/json;stream=watch",
      [this, w](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        while (true) {
          if (stopping_ || w->drop) return false;  // the connection breaks
          if (!w->lines.empty()) {
            // The queue is swapped out so that the slow writes run without the lock while new
            // events gather. `end` is read in the same locked section, so lines queued before the
            // end are sent before the stream finishes.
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
          // Reached only with an empty queue, so pending events go out first. Marking the end also
          // stops WaitForWatches from counting this watch.
          if (w->deadline && now >= *w->deadline) {
            w->end = true;
            lock.unlock();
            sink.done();
            return true;
          }
          bool periodic = w->bookmarks && options_.bookmark_interval.count() > 0;
          // The bookmark goes through the queue and is written on the next pass. The next one is
          // timed from now and not from the missed time, so a delayed stream does not send several
          // in a row.
          if (periodic && now >= w->next_bookmark) {
            w->lines.push_back(api_->store().BookmarkLine(*w));
            w->next_bookmark = now + options_.bookmark_interval;
            continue;
          }
          // Sleeps until the earlier of the two times: with the deadline 30 s away and a bookmark
          // due in 10 s, it wakes after 10. With neither it waits for a notification. Waking early
          // is harmless, as the loop checks everything again.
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
        // Runs however the stream ended, so a client that hangs up also gets its watch closed in
        // the store. The notification lets waiting threads look at the watchers again.
        std::lock_guard lock(mu_);
        api_->store().CloseWatch(w);
        cv_.notify_all();
      });
}

}  // namespace sentrel::testing
