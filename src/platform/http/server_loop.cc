#include "platform/http/server_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"
#include "platform/http/connection_caps.h"
#include "platform/http/request_parser.h"
#include "platform/http/serving_certificate.h"

namespace sentrel::platform::http {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr size_t kReadChunk = 16 << 10;
// After a refused request the rest of what the client sends is read and
// dropped for a while, so that the refusal reaches a client that is still
// sending instead of being lost to a reset; never more than this.
constexpr size_t kLingerBytes = 256 << 10;
constexpr Duration kLingerTime = 1s;
// When the process runs out of file descriptors, accepting pauses this long.
constexpr Duration kAcceptPause = 100ms;
constexpr int kAcceptBatch = 64;
// A buffer grown past this by one large request is given back when the
// connection falls idle.
constexpr size_t kKeptBufferBytes = 16 << 10;
// After requests with bodies of this size the heap may hold many megabytes
// that the allocator keeps for itself (in the arenas of the handler
// threads); they are given back once no such request is in flight.
constexpr size_t kLargeBodyBytes = 1 << 20;

void GiveBackFreedHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// ---- sockets under TLS ----
//
// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a closed
// peer; this one sends with MSG_NOSIGNAL so that no process-wide signal
// setting is needed.

struct SocketBio {
  int fd = -1;
  bool eof = false;
};

int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  ssize_t n;
  do {
    n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  ssize_t n;
  do {
    n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) s->eof = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketBio*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sentrel socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

std::string SystemError(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// ---- responses ----

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

bool SafeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The bytes of a response, but for a shared body, which is sent from where
// it is. The framing headers are the server's own: a handler's
// Content-Length, Transfer-Encoding or Connection is dropped, as is any
// header that would break the head.
std::string Serialize(const Response& in, bool head_only, bool close) {
  int status = in.status;
  const Response* r = &in;
  Response failed;
  if (status < 200 || status > 599) {
    failed = Response{.status = 500, .body = "internal server error"};
    r = &failed;
    status = 500;
  }
  bool no_body = status == 204 || status == 304;
  bool own_type = std::any_of(r->headers.begin(), r->headers.end(),
                              [](const auto& h) { return AsciiLower(h.first) == "content-type"; });
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  if (!r->content_type.empty() && !own_type && SafeHeaderText(r->content_type)) {
    out += fmt::format("Content-Type: {}\r\n", r->content_type);
  }
  for (const auto& [name, value] : r->headers) {
    std::string lower = AsciiLower(name);
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
        name.empty() || name.find(':') != std::string::npos || !SafeHeaderText(name) ||
        !SafeHeaderText(value)) {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  const std::string& body = r->shared_body ? *r->shared_body : r->body;
  if (!no_body) out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only && !no_body && !r->shared_body) out += body;
  return out;
}

}  // namespace

// ---- connections ----

enum class Phase {
  kHandshake,  // TLS handshake of a new connection
  kIdle,       // no byte of a request yet
  kReading,    // a request is arriving
  kHandling,   // a handler runs; the socket is out of the epoll set
  kWriting,    // the response is going out
  kLingering,  // after a refusal: reading and dropping, then closing
  kClosed,
};

// What the last socket or TLS call waits for.
enum class Blocked { kNone, kRead, kWrite };
enum class Io { kOk, kWouldBlock, kEof, kError };

struct Connection {
  Connection(uint64_t id, int fd, const ParseLimits& limits) : id(id), fd(fd), parser(limits) {
    bio.fd = fd;
  }
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Io Result(int ssl_result) {
    int err = SSL_get_error(ssl, ssl_result);
    ERR_clear_error();
    switch (err) {
      case SSL_ERROR_WANT_READ:
        blocked = Blocked::kRead;
        return Io::kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        blocked = Blocked::kWrite;
        return Io::kWouldBlock;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kEof;
      default:
        return Io::kError;
    }
  }

  Io Read(char* buf, size_t cap, size_t* n) {
    blocked = Blocked::kNone;
    if (ssl != nullptr) {
      ERR_clear_error();
      int r = SSL_read_ex(ssl, buf, cap, n);
      return r == 1 ? Io::kOk : Result(r);
    }
    while (true) {
      ssize_t r = ::recv(fd, buf, cap, 0);
      if (r > 0) {
        *n = static_cast<size_t>(r);
        return Io::kOk;
      }
      if (r == 0) return Io::kEof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
      blocked = Blocked::kRead;
      return Io::kWouldBlock;
    }
  }

  Io Write(const char* data, size_t len, size_t* n) {
    blocked = Blocked::kNone;
    if (ssl != nullptr) {
      ERR_clear_error();
      int r = SSL_write_ex(ssl, data, len, n);
      return r == 1 ? Io::kOk : Result(r);
    }
    while (true) {
      ssize_t r = ::send(fd, data, len, MSG_NOSIGNAL);
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return Io::kOk;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kError;
      blocked = Blocked::kWrite;
      return Io::kWouldBlock;
    }
  }

  // Writes from `out`, then from `out_body`, until both are sent or the
  // socket is full; false on a failed connection.
  bool Flush() {
    while (out_pos < out.size()) {
      size_t n = 0;
      Io io = Write(out.data() + out_pos, out.size() - out_pos, &n);
      if (io == Io::kWouldBlock) return true;
      if (io != Io::kOk) return false;
      out_pos += n;
      sent += n;
    }
    out.clear();
    out_pos = 0;
    while (out_body && out_body_pos < out_body->size()) {
      size_t n = 0;
      Io io = Write(out_body->data() + out_body_pos, out_body->size() - out_body_pos, &n);
      if (io == Io::kWouldBlock) return true;
      if (io != Io::kOk) return false;
      out_body_pos += n;
      sent += n;
    }
    out_body.reset();
    out_body_pos = 0;
    return true;
  }
  bool writes_pending() const {
    return out_pos < out.size() || (out_body && out_body_pos < out_body->size());
  }

  const uint64_t id;
  const int fd;
  std::string peer;
  SSL* ssl = nullptr;
  SocketBio bio;
  Phase phase = Phase::kIdle;
  Blocked blocked = Blocked::kNone;
  RequestParser parser;
  // Received bytes not yet taken by the parser.
  std::string in;
  // Bytes to send, from out_pos on, then a shared body from out_body_pos on.
  std::string out;
  size_t out_pos = 0;
  std::shared_ptr<const std::string> out_body;
  size_t out_body_pos = 0;
  // Bytes the peer has taken over the connection's life, and when the
  // response being written began.
  size_t sent = 0;
  std::chrono::steady_clock::time_point write_started;
  // Whether the complete head of the request in progress has been looked at.
  bool head_checked = false;
  bool head_only = false;
  bool close_after_write = false;
  bool linger_after_write = false;
  size_t requests = 0;
  size_t lingered = 0;
  // When the first byte of the request in progress arrived.
  std::chrono::steady_clock::time_point started;
  // Of the budget of body bytes in flight, for the request in progress.
  size_t reserved = 0;
  // The next check of the body's arrival (in body_checks_ unless zero), and
  // the decoded body bytes there were at the last one; the first window
  // after the head is not judged.
  std::chrono::steady_clock::time_point body_check;
  size_t body_mark = 0;
  bool body_judged = false;
  // The timer set that holds this connection, and its deadline there.
  std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>>* timer = nullptr;
  std::chrono::steady_clock::time_point deadline;
  uint32_t events = 0;
  bool registered = false;
};

// ---- handler pool ----

HandlerPool::HandlerPool(size_t max_threads, std::function<void(Job&)> run)
    : max_threads_(std::max<size_t>(1, max_threads)), run_(std::move(run)) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Submit(Job job) {
  std::vector<Job> expired;
  {
    std::lock_guard lock(mu_);
    // Jobs that waited past their deadline have been answered; they leave
    // the queue now rather than when a thread comes free, which may be long.
    auto now = std::chrono::steady_clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      expired.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }
  for (Job& late : expired) run_(late);
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_(job);
    lock.lock();
  }
}

void HandlerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins
}

// ---- the loop ----

Server::Loop::Loop(const Options& options, ServingCertificate* certificate, Dispatcher dispatch)
    : options_(options),
      certificate_(certificate),
      dispatch_(std::move(dispatch)),
      drop_age_(std::min<Duration>(1s, options.request_timeout / 2)),
      peer_body_share_(
          options.max_body_bytes_in_flight_per_peer > 0
              ? options.max_body_bytes_in_flight_per_peer
              : std::max(options.max_body_bytes_in_flight / 2,
                         std::min(options.max_body_bytes, options.max_body_bytes_in_flight))),
      read_buf_(kReadChunk),
      pool_(options.threads, [this](HandlerPool::Job& job) { RunJob(job); }) {}

Server::Loop::~Loop() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

int Server::Loop::Bind(const std::string& host, int port) {
  auto fail = [&](std::string_view reason) {
    return Error(fmt::format("listen tcp {}:{}: bind: {}", host, port, reason));
  };
  if (certificate_ != nullptr) {
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (ssl_ctx_ == nullptr || !certificate_->Configure(ssl_ctx_)) {
      ERR_clear_error();
      throw Error("failed to set up the TLS context");
    }
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    throw fail(::gai_strerror(rc));
  }
  int error = 0;
  for (addrinfo* ai = found; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = errno;
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) throw fail(std::strerror(error != 0 ? error : EADDRNOTAVAIL));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw Error(SystemError("failed to set up the server loop"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerKey;
  // A descriptor the set does not take would never be heard: the server
  // would listen and never accept, or never see its stop.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    throw Error(SystemError("failed to set up the server loop: epoll_ctl"));
  }
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    throw Error(SystemError("failed to set up the server loop: epoll_ctl"));
  }
  return port_;
}

void Server::Loop::RunJob(HandlerPool::Job& job) {
  Response response;
  if (Clock::now() >= job.deadline) {
    // The server has answered it already, or is about to.
    response = Response{.status = 503, .body = "request not answered in time\n"};
  } else {
    try {
      response = dispatch_(job.request);
    } catch (...) {
      response = Response{.status = 500, .body = "internal server error"};
    }
  }
  // The body leaves the budget before the answer goes out, so that the
  // client's next request finds it free.
  bool large = job.request.body.size() >= kLargeBodyBytes;
  job.request = Request();
  bytes_in_flight_.fetch_sub(job.reserved);
  Complete(job.connection, std::move(job.peer), job.reserved, std::move(response));
  if (large && large_in_flight_.fetch_sub(1) == 1) GiveBackFreedHeap();
}

void Server::Loop::Run(std::function<void()> on_crash) {
  io_thread_ = std::jthread([this, on_crash = std::move(on_crash)] {
    try {
      Serve();
    } catch (const std::exception& e) {
      log::Error().Int("port", port_).Err(e).Msg("HTTP server failed");
      CloseAll();
      closed_.clear();
      if (!stop_requested_.load() && on_crash) on_crash();
    }
  });
}

void Server::Loop::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_requested_.store(true);
  if (io_thread_.joinable()) {
    Wake();
    io_thread_.join();
  }
  pool_.Stop();
}

void Server::Loop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Server::Loop::Serve() {
  std::vector<epoll_event> events(64);
  while (!(stopping_ && connections_.empty())) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         WaitMillis(Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemError("epoll_wait"));
    }
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        TakeCompletions();
      } else if (key == kListenerKey) {
        if (!stopping_) Accept(now);
      } else if (auto it = connections_.find(key); it != connections_.end()) {
        OnEvent(*it->second);
      }
    }
    if (stop_requested_.load() && !stopping_) BeginStop();
    now = Clock::now();
    ExpireTimers(now);
    if (accept_paused_ && !stopping_ && now >= accept_resume_) {
      accept_paused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerKey;
      // Not taken back, the listener would stay deaf: the server fails.
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
        throw Error(SystemError("epoll_ctl: resuming accepting"));
      }
    }
    closed_.clear();
  }
}

void Server::Loop::BeginStop() {
  stopping_ = true;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<Connection*> unfinished;
  auto last_write = Clock::now() + options_.write_timeout;
  for (auto& [id, c] : connections_) {
    if (c->phase != Phase::kHandling && c->phase != Phase::kWriting) unfinished.push_back(c.get());
    // A reader that keeps reading does not hold the stop for longer than a
    // write time-out either.
    if (c->phase == Phase::kWriting && c->timer == &writing_ && c->deadline > last_write) {
      SetDeadline(*c, &writing_, last_write);
    }
  }
  for (Connection* c : unfinished) Close(*c);
}

void Server::Loop::CloseAll() {
  std::vector<Connection*> all;
  for (auto& [id, c] : connections_) all.push_back(c.get());
  for (Connection* c : all) Close(*c);
}

void Server::Loop::Accept(Clock::time_point now) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &addr_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          log::Warn().Int("port", port_).Msg(SystemError("HTTP server cannot accept, pausing"));
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          accept_paused_ = true;
          accept_resume_ = now + kAcceptPause;
          return;
        case EBADF:
        case EFAULT:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
          throw Error(SystemError("accept"));
        default:
          // The connection failed before it was taken (ECONNABORTED, EPROTO,
          // network errors): take the next.
          continue;
      }
    }
    std::string peer = PeerAddress(addr);
    auto held = peers_.find(peer);
    const Admission admission =
        Admit({options_.max_connections, options_.max_connections_per_peer}, connections_.size(),
              held == peers_.end() ? 0 : held->second.connections);
    if (admission == Admission::kPeerAtCap) {
      // Room among the peer's own connections, never another's.
      LogAtPeerCapacity(now, peer);
      if (!MakeRoomOfPeer(peer)) {
        ::close(fd);
        continue;
      }
    } else if (admission == Admission::kAtCap) {
      LogAtCapacity(now);
      if (!MakeRoom(now)) {
        ::close(fd);
        continue;
      }
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto owned = std::make_unique<Connection>(
        next_id_++, fd,
        ParseLimits{options_.max_header_bytes, options_.max_headers, options_.max_body_bytes});
    Connection& c = *owned;
    c.peer = std::move(peer);
    c.started = now;
    if (ssl_ctx_ != nullptr) {
      c.ssl = SSL_new(ssl_ctx_);
      BIO* bio = c.ssl == nullptr ? nullptr : BIO_new(SocketBioMethod());
      if (bio == nullptr) {
        ERR_clear_error();
        continue;  // `owned` closes the socket
      }
      BIO_set_data(bio, &c.bio);
      SSL_set_bio(c.ssl, bio, bio);
      SSL_set_accept_state(c.ssl);
      c.phase = Phase::kHandshake;
    }
    connections_.emplace(c.id, std::move(owned));
    ++peers_[c.peer].connections;
    if (c.phase == Phase::kHandshake) {
      SetTimer(c, &reading_, options_.request_timeout);
    } else {
      SetTimer(c, &idle_, options_.keep_alive_timeout);
    }
    // What the client sent with its connection is read now, before the
    // next connections are taken: a request that is whole by then is safe
    // from being displaced by them.
    OnEvent(c);
  }
}

bool Server::Loop::MakeRoom(Clock::time_point now) {
  for (TimerSet* set : {&lingering_, &idle_}) {
    if (!set->empty()) {
      Close(*connections_.at(set->begin()->second));
      return true;
    }
  }
  // Earliest deadline first: the request that has been arriving for longest.
  if (!reading_.empty() && reading_.begin()->first - options_.request_timeout <= now - drop_age_) {
    Close(*connections_.at(reading_.begin()->second));
    return true;
  }
  return false;
}

bool Server::Loop::MakeRoomOfPeer(const std::string& peer) {
  auto of_peer = [&](const TimerKey& key) { return connections_.at(key.second)->peer == peer; };
  if (auto it = std::find_if(lingering_.begin(), lingering_.end(), of_peer);
      it != lingering_.end()) {
    Close(*connections_.at(it->second));
    return true;
  }
  // The oldest without a whole request, by when it began what it is doing:
  // its wait for a request, or the request (or handshake) that is arriving.
  auto idle = std::find_if(idle_.begin(), idle_.end(), of_peer);
  auto reading = std::find_if(reading_.begin(), reading_.end(), of_peer);
  std::optional<uint64_t> victim;
  if (idle != idle_.end()) victim = idle->second;
  if (reading != reading_.end() && (!victim || reading->first - options_.request_timeout <
                                                   idle->first - options_.keep_alive_timeout)) {
    victim = reading->second;
  }
  if (!victim) return false;
  Close(*connections_.at(*victim));
  return true;
}

void Server::Loop::LogAtCapacity(Clock::time_point now) {
  if (!CapLogDue(last_cap_log_, now)) return;
  log::Warn()
      .Int("port", port_)
      .Int("max_connections", static_cast<int64_t>(options_.max_connections))
      .Msg("HTTP server at its connection limit, dropping connections");
}

void Server::Loop::LogAtPeerCapacity(Clock::time_point now, const std::string& peer) {
  if (!CapLogDue(last_peer_cap_log_, now)) return;
  log::Warn()
      .Int("port", port_)
      .Str("peer", peer)
      .Int("max_connections_per_peer", static_cast<int64_t>(options_.max_connections_per_peer))
      .Msg("HTTP server at its connection limit for one peer, dropping its connections");
}

std::string Server::Loop::DeclaredBodyFits(const Connection& c) const {
  size_t budget = options_.max_body_bytes_in_flight;
  if (budget == 0) return "";
  // A length that could never fit is refused before its body is sent; any
  // other is charged only as it arrives.
  uint64_t declared = c.parser.declared_body_bytes();
  if (declared > budget) {
    return fmt::format("server busy: request bodies in flight would exceed {} bytes", budget);
  }
  if (declared > peer_body_share_) {
    return fmt::format("server busy: request bodies in flight from one peer would exceed {} bytes",
                       peer_body_share_);
  }
  return "";
}

std::string Server::Loop::Reserve(Connection& c) {
  size_t budget = options_.max_body_bytes_in_flight;
  if (budget == 0) return "";
  size_t need = c.parser.body_bytes();
  if (need <= c.reserved) return "";
  size_t more = need - c.reserved;
  // Only this thread adds; the handler threads' releases only make room.
  if (bytes_in_flight_.load() + more > budget) {
    return fmt::format("server busy: request bodies in flight would exceed {} bytes", budget);
  }
  PeerState& peer = peers_[c.peer];
  if (peer.body_bytes + more > peer_body_share_) {
    return fmt::format("server busy: request bodies in flight from one peer would exceed {} bytes",
                       peer_body_share_);
  }
  bytes_in_flight_.fetch_add(more);
  peer.body_bytes += more;
  c.reserved += more;
  return "";
}

void Server::Loop::Unreserve(Connection& c) {
  bytes_in_flight_.fetch_sub(c.reserved);
  Release(c.peer, c.reserved);
  c.reserved = 0;
}

void Server::Loop::Release(const std::string& peer, size_t bytes) {
  if (bytes == 0) return;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.body_bytes -= std::min(bytes, it->second.body_bytes);
  if (it->second.connections == 0 && it->second.body_bytes == 0) peers_.erase(it);
}

void Server::Loop::StartBodyCheck(Connection& c, Clock::time_point now) {
  StopBodyCheck(c);
  c.body_check = now + options_.body_rate_window;
  body_checks_.insert({c.body_check, c.id});
}

void Server::Loop::StopBodyCheck(Connection& c) {
  if (c.body_check == Clock::time_point()) return;
  body_checks_.erase({c.body_check, c.id});
  c.body_check = Clock::time_point();
}

void Server::Loop::CheckBodyRate(Connection& c, Clock::time_point now) {
  StopBodyCheck(c);
  if (c.phase != Phase::kReading || !c.parser.head_complete() || !c.parser.body_pending()) return;
  size_t got = c.parser.body_bytes();
  if (c.body_judged) {
    double seconds = std::chrono::duration<double>(options_.body_rate_window).count();
    auto want =
        static_cast<uint64_t>(static_cast<double>(options_.min_body_bytes_per_second) * seconds);
    uint64_t declared = c.parser.declared_body_bytes();
    if (declared > 0) want = std::min<uint64_t>(want, declared - c.body_mark);
    if (got - c.body_mark < want) {
      return Refuse(c, options_.slow_body_status,
                    fmt::format("request body arrives slower than {} bytes per second",
                                options_.min_body_bytes_per_second));
    }
  }
  c.body_judged = true;
  c.body_mark = got;
  StartBodyCheck(c, now);
}

void Server::Loop::OnEvent(Connection& c) {
  switch (c.phase) {
    case Phase::kHandshake:
      Handshake(c);
      break;
    case Phase::kIdle:
    case Phase::kReading:
      if (c.writes_pending()) FlushInterim(c);
      if (c.phase == Phase::kIdle || c.phase == Phase::kReading) ReadRequest(c);
      break;
    case Phase::kWriting:
      WriteResponse(c);
      break;
    case Phase::kLingering:
      Linger(c);
      break;
    case Phase::kHandling:
    case Phase::kClosed:
      break;
  }
  UpdateInterest(c);
}

void Server::Loop::Handshake(Connection& c) {
  ERR_clear_error();
  int r = SSL_do_handshake(c.ssl);
  if (r != 1) {
    if (c.Result(r) != Io::kWouldBlock) Close(c);
    return;
  }
  // The first request is still within the deadline that began at accept.
  c.blocked = Blocked::kNone;
  c.phase = Phase::kReading;
  ReadRequest(c);
}

void Server::Loop::ReadRequest(Connection& c) {
  if (!c.in.empty()) {
    // Bytes that came with the previous request.
    Feed(c, {});
  }
  while (c.phase == Phase::kIdle || c.phase == Phase::kReading) {
    size_t n = 0;
    Io io = c.Read(read_buf_.data(), read_buf_.size(), &n);
    if (io == Io::kWouldBlock) return;
    if (io != Io::kOk) return Close(c);
    Feed(c, std::string_view(read_buf_.data(), n));
  }
}

void Server::Loop::Feed(Connection& c, std::string_view data) {
  if (c.phase == Phase::kIdle) {
    c.phase = Phase::kReading;
    c.started = Clock::now();
    SetTimer(c, &reading_, options_.request_timeout);
  }
  if (c.in.empty()) {
    size_t used = c.parser.Consume(data);
    c.in.append(data.substr(used));
  } else {
    c.in.append(data);
    c.in.erase(0, c.parser.Consume(c.in));
  }
  AfterParse(c);
}

void Server::Loop::AfterParse(Connection& c) {
  if (const auto& error = c.parser.error()) return Refuse(c, error->status, error->message);
  if (!c.parser.head_complete()) return;
  if (!c.head_checked) {
    c.head_checked = true;
    if (std::string busy = DeclaredBodyFits(c); !busy.empty()) return Refuse(c, 503, busy);
    if (c.parser.body_pending() && options_.min_body_bytes_per_second > 0 &&
        options_.body_rate_window > Duration::zero()) {
      c.body_judged = false;
      c.body_mark = 0;
      StartBodyCheck(c, Clock::now());
    }
    // A client that sent some of the body already does not wait for this.
    if (c.parser.expects_continue() && c.parser.body_pending() && c.parser.body_bytes() == 0 &&
        c.in.empty()) {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      FlushInterim(c);
      if (c.phase == Phase::kClosed) return;
    }
  }
  if (std::string busy = Reserve(c); !busy.empty()) return Refuse(c, 503, busy);
  if (c.parser.complete()) StartHandling(c);
}

void Server::Loop::FlushInterim(Connection& c) {
  if (!c.Flush()) Close(c);
}

void Server::Loop::StartHandling(Connection& c) {
  ++c.requests;
  c.close_after_write = !c.parser.keep_alive() ||
                        c.requests >= std::max<size_t>(1, options_.keep_alive_max_requests) ||
                        stopping_;
  StopBodyCheck(c);
  HandlerPool::Job job{c.id, c.peer, c.parser.TakeRequest()};
  job.request.started = c.started;
  job.reserved = std::exchange(c.reserved, 0);
  c.head_only = job.request.method == "HEAD";
  c.head_checked = false;
  c.phase = Phase::kHandling;
  if (options_.answer_timeout > Duration::zero()) {
    job.deadline = c.started + options_.answer_timeout;
    SetDeadline(c, &handling_, job.deadline);
  } else {
    SetTimer(c, nullptr);
  }
  UpdateInterest(c);
  if (job.request.body.size() >= kLargeBodyBytes) large_in_flight_.fetch_add(1);
  pool_.Submit(std::move(job));
}

void Server::Loop::Complete(uint64_t id, std::string peer, size_t reserved, Response response) {
  {
    std::lock_guard lock(completions_mu_);
    completions_.push_back(Completion{id, std::move(peer), reserved, std::move(response)});
  }
  Wake();
}

void Server::Loop::TakeCompletions() {
  std::vector<Completion> done;
  {
    std::lock_guard lock(completions_mu_);
    done.swap(completions_);
  }
  for (auto& [id, peer, reserved, response] : done) {
    // Before the answer goes out, so that the client's next request finds
    // its share free.
    Release(peer, reserved);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second->phase != Phase::kHandling) continue;
    Connection& c = *it->second;
    // An answer at or past its deadline ends its connection, as the
    // server's own does.
    if (c.timer == &handling_ && c.deadline <= Clock::now()) c.close_after_write = true;
    Respond(c, response);
  }
}

void Server::Loop::Respond(Connection& c, const Response& response) {
  if (stopping_) c.close_after_write = true;
  c.out.erase(0, c.out_pos);
  c.out_pos = 0;
  c.out += Serialize(response, c.head_only, c.close_after_write);
  c.out_body.reset();
  c.out_body_pos = 0;
  // As Serialize framed it: no body for HEAD, 204 and 304, nor in place of
  // the 500 that answers a status out of range.
  if (response.shared_body && !c.head_only && response.status >= 200 && response.status <= 599 &&
      response.status != 204 && response.status != 304) {
    c.out_body = response.shared_body;
  }
  c.phase = Phase::kWriting;
  c.write_started = Clock::now();
  SetTimer(c, &writing_, options_.write_timeout);
  WriteResponse(c);
  UpdateInterest(c);
}

void Server::Loop::Refuse(Connection& c, int status, std::string message) {
  c.in.clear();
  c.parser.Reset();
  c.head_checked = false;
  StopBodyCheck(c);
  Unreserve(c);
  c.close_after_write = true;
  c.linger_after_write = true;
  c.head_only = false;
  c.out.erase(0, c.out_pos);
  c.out_pos = 0;
  c.out_body.reset();
  c.out_body_pos = 0;
  Response refusal{.status = status, .body = message + "\n"};
  if (status == 503 && options_.retry_after > Duration::zero()) {
    refusal.headers.emplace_back(
        "Retry-After",
        std::to_string(std::chrono::ceil<std::chrono::seconds>(options_.retry_after).count()));
  }
  c.out += Serialize(refusal, false, true);
  c.write_started = Clock::now();
  c.phase = Phase::kWriting;
  SetTimer(c, &writing_, options_.write_timeout);
  WriteResponse(c);
}

void Server::Loop::WriteResponse(Connection& c) {
  size_t sent = c.sent;
  if (!c.Flush()) return Close(c);
  if (c.writes_pending()) {
    if (options_.write_timeout_follows_progress && c.sent != sent && !stopping_) {
      SetDeadline(
          c, &writing_,
          std::min(Clock::now() + options_.write_timeout,
                   c.write_started + std::max(options_.max_write_time, options_.write_timeout)));
    }
    return;
  }
  if (c.out.capacity() > kKeptBufferBytes) std::string().swap(c.out);
  if (c.close_after_write || stopping_) return EndConnection(c, c.linger_after_write);
  StartIdle(c);
  // The next request may already be here, in `in` or inside the TLS session
  // where epoll cannot see it.
  ReadRequest(c);
}

void Server::Loop::StartIdle(Connection& c) {
  c.phase = Phase::kIdle;
  if (c.in.empty() && c.in.capacity() > kKeptBufferBytes) std::string().swap(c.in);
  SetTimer(c, &idle_, options_.keep_alive_timeout);
}

void Server::Loop::EndConnection(Connection& c, bool linger) {
  if (c.ssl != nullptr) {
    // close_notify, if it fits; the socket closes either way.
    ERR_clear_error();
    SSL_shutdown(c.ssl);
    ERR_clear_error();
  }
  if (!linger) return Close(c);
  ::shutdown(c.fd, SHUT_WR);
  c.phase = Phase::kLingering;
  c.lingered = 0;
  SetTimer(c, &lingering_, std::min<Duration>(kLingerTime, options_.write_timeout));
  Linger(c);
}

void Server::Loop::Linger(Connection& c) {
  while (true) {
    ssize_t n = ::recv(c.fd, read_buf_.data(), read_buf_.size(), 0);
    if (n > 0) {
      c.lingered += static_cast<size_t>(n);
      if (c.lingered > kLingerBytes) return Close(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(c);
  }
}

void Server::Loop::Close(Connection& c) {
  if (c.phase == Phase::kClosed) return;
  SetTimer(c, nullptr);
  StopBodyCheck(c);
  Unreserve(c);
  if (auto it = peers_.find(c.peer); it != peers_.end()) {
    --it->second.connections;
    if (it->second.connections == 0 && it->second.body_bytes == 0) peers_.erase(it);
  }
  if (c.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.registered = false;
  c.phase = Phase::kClosed;
  auto node = connections_.extract(c.id);
  if (!node.empty()) closed_.push_back(std::move(node.mapped()));
}

void Server::Loop::SetTimer(Connection& c, TimerSet* set, Duration after) {
  SetDeadline(c, set, set == nullptr ? Clock::time_point() : Clock::now() + after);
}

void Server::Loop::SetDeadline(Connection& c, TimerSet* set, Clock::time_point deadline) {
  if (c.timer != nullptr) c.timer->erase({c.deadline, c.id});
  c.timer = set;
  if (set == nullptr) return;
  c.deadline = deadline;
  set->insert({c.deadline, c.id});
}

void Server::Loop::ExpireTimers(Clock::time_point now) {
  while (!handling_.empty() && handling_.begin()->first <= now) {
    // The handler's own answer, when it comes, finds the connection past
    // handling and is dropped.
    Connection& c = *connections_.at(handling_.begin()->second);
    c.close_after_write = true;
    Respond(c, Response{.status = 503, .body = "request not answered in time\n"});
  }
  while (!body_checks_.empty() && body_checks_.begin()->first <= now) {
    CheckBodyRate(*connections_.at(body_checks_.begin()->second), now);
  }
  for (TimerSet* set : {&idle_, &reading_, &writing_, &lingering_}) {
    while (!set->empty() && set->begin()->first <= now) {
      Close(*connections_.at(set->begin()->second));
    }
  }
}

int Server::Loop::WaitMillis(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  for (const TimerSet* set :
       {&idle_, &reading_, &writing_, &lingering_, &handling_, &body_checks_}) {
    if (!set->empty() && (!next || set->begin()->first < *next)) next = set->begin()->first;
  }
  if (accept_paused_ && (!next || accept_resume_ < *next)) next = accept_resume_;
  if (!next) return -1;
  if (*next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void Server::Loop::UpdateInterest(Connection& c) {
  uint32_t want = 0;
  switch (c.phase) {
    case Phase::kHandshake:
      want = c.blocked == Blocked::kWrite ? EPOLLOUT : EPOLLIN;
      break;
    case Phase::kIdle:
    case Phase::kReading:
      want = c.blocked == Blocked::kWrite ? EPOLLOUT : EPOLLIN;
      if (c.writes_pending()) want |= EPOLLIN | EPOLLOUT;
      break;
    case Phase::kWriting:
      want = c.blocked == Blocked::kRead ? EPOLLIN : EPOLLOUT;
      break;
    case Phase::kLingering:
      want = EPOLLIN;
      break;
    case Phase::kHandling:
    case Phase::kClosed:
      want = 0;
      break;
  }
  if (want == 0) {
    // Out of the set altogether: with no interest epoll would still report
    // a hang-up, over and over.
    if (c.registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.registered = false;
    return;
  }
  if (c.registered && want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    return Close(c);
  }
  c.registered = true;
  c.events = want;
}

}  // namespace sentrel::platform::http
