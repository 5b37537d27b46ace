#include "platform/grpcserver/http2_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace sentrel::platform::grpcserver {
namespace {

constexpr size_t kPrefaceBytes = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr uint8_t kHeaders = 0x1, kPushPromise = 0x5, kContinuation = 0x9;
constexpr uint8_t kEndHeaders = 0x4;

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("ipv4:{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("ipv4:{}:{}", host, ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("ipv6:[{}]:{}", host, ntohs(in6->sin6_port));
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A direction's bytes in flight: read into the back, written from the front.
struct Pipe {
  std::vector<char> bytes;
  size_t start = 0;
  bool eof = false;   // the reading side has no more
  bool shut = false;  // the writing side has been told so
  size_t Held() const { return bytes.size() - start; }
};

}  // namespace

struct Http2Front::Conn {
  int client = -1;
  int inner = -1;  // ours of the pair; gRPC holds the other
  std::string grpc_peer;
  Pipe up, down;  // client to gRPC, gRPC to client
  // The client's frames: the preface left to pass, the frame header being
  // read, the payload left of the current frame, the open header block.
  size_t preface_left = kPrefaceBytes;
  uint8_t header[9] = {};
  size_t header_have = 0;
  size_t payload_left = 0;
  size_t block_bytes = 0;
  uint32_t events = 0;  // registered for `client` and `inner`, packed
};

Http2Front::Http2Front(const std::string& host, int port, Options options) : options_(options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string node = host.empty() ? "::" : host;
  if (node.size() > 2 && node.front() == '[' && node.back() == ']')
    node = node.substr(1, node.size() - 2);
  if (int rc = getaddrinfo(node.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    throw Error(fmt::format("cannot listen on {}:{}: {}", host, port, gai_strerror(rc)));
  }
  listen_fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (found->ai_family == AF_INET6)
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const bool bound = listen_fd_ >= 0 && bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                     listen(listen_fd_, 1024) == 0;
  const int err = errno;
  freeaddrinfo(found);
  if (!bound) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw Error(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(err)));
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Http2Front::~Http2Front() {
  Shutdown();
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void Http2Front::Start(grpc::Server* server) {
  server_ = server;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint64_t>(listen_fd_);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = static_cast<uint64_t>(wake_fd_);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = std::thread([this] { Loop(); });
}

void Http2Front::StopAccepting() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Http2Front::Shutdown() {
  if (!thread_.joinable()) return;
  stop_ = true;
  StopAccepting();
  thread_.join();
  while (!conns_.empty()) Close(conns_.begin()->first);
}

std::string Http2Front::ClientOf(const std::string& grpc_peer) const {
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(grpc_peer);
  return it == peers_.end() ? grpc_peer : it->second;
}

void Http2Front::Loop() {
  std::vector<epoll_event> events(256);
  bool accept_paused = false, accepting = true;
  for (;;) {
    int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                       accept_paused ? 100 : -1);
    if (accept_paused && accepting) {
      // Out of descriptors a moment ago: try again.
      accept_paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(listen_fd_);
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
      if (fd == wake_fd_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
        if (stop_) return;
        if (accepting) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        accepting = false;
        accept_paused = false;
        continue;
      }
      if (fd == listen_fd_ && accepting) {
        for (;;) {
          sockaddr_storage a{};
          socklen_t len = sizeof a;
          int client = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
              accept_paused = true;
            }
            break;
          }
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            close(client);
            continue;
          }
          int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // gRPC reads its end without waiting, as its own sockets.
          NonBlocking(pair[0]);
          NonBlocking(pair[1]);
          auto c = std::make_unique<Conn>();
          c->client = client;
          c->inner = pair[0];
          c->grpc_peer = fmt::format("fd:{}", pair[1]);
          {
            std::lock_guard lock(peers_mu_);
            peers_[c->grpc_peer] = AddressText(a);
          }
          epoll_event ev{};
          ev.data.u64 = static_cast<uint64_t>(client);
          epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, client, &ev);
          ev.data.u64 = static_cast<uint64_t>(client) | (uint64_t{1} << 32);
          epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pair[0], &ev);
          Conn& conn = *c;
          conns_[client] = std::move(c);
          // gRPC takes its end over (and closes it).
          grpc::AddInsecureChannelFromFd(server_, pair[1]);
          Pump(conn);
        }
        continue;
      }
      auto it = conns_.find(fd);
      if (it != conns_.end()) Pump(*it->second);
    }
  }
}

// Moves what can be moved each way, checks the client's frames, and sets
// what to wait for next; closes the connection when it is over.
void Http2Front::Pump(Conn& c) {
  const size_t cap = options_.buffer_bytes;
  auto fill = [&](int from, Pipe& p, bool check) -> bool {
    while (!p.eof && p.Held() < cap) {
      if (p.start > 0) {
        p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(p.start));
        p.start = 0;
      }
      const size_t old = p.bytes.size();
      p.bytes.resize(old + (cap - p.Held()));
      ssize_t got = recv(from, p.bytes.data() + old, p.bytes.size() - old, 0);
      p.bytes.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got > 0) {
        if (check) {
          for (size_t i = old; i < p.bytes.size();) {
            const auto* b = reinterpret_cast<const uint8_t*>(p.bytes.data());
            const size_t left = p.bytes.size() - i;
            if (c.preface_left > 0) {
              const size_t take = std::min(left, c.preface_left);
              c.preface_left -= take;
              i += take;
            } else if (c.payload_left > 0) {
              const size_t take = std::min(left, c.payload_left);
              c.payload_left -= take;
              i += take;
            } else {
              c.header[c.header_have++] = b[i++];
              if (c.header_have < 9) continue;
              c.header_have = 0;
              const size_t length =
                  size_t{c.header[0]} << 16 | size_t{c.header[1]} << 8 | c.header[2];
              const uint8_t type = c.header[3], flags = c.header[4];
              if (type == kHeaders || type == kPushPromise) {
                c.block_bytes = length;
              } else if (type == kContinuation) {
                c.block_bytes += length;
              }
              if ((type == kHeaders || type == kPushPromise || type == kContinuation) &&
                  (flags & kEndHeaders) == 0 && c.block_bytes > options_.max_header_block_bytes) {
                return false;
              }
              if ((type == kHeaders || type == kPushPromise || type == kContinuation) &&
                  (flags & kEndHeaders) != 0) {
                c.block_bytes = 0;
              }
              c.payload_left = length;
            }
          }
        }
        continue;
      }
      if (got == 0) {
        p.eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
      if (got < 0 && errno != EINTR) break;
    }
    return true;
  };
  auto drain = [&](int to, Pipe& p) -> bool {
    while (p.Held() > 0) {
      ssize_t put = send(to, p.bytes.data() + p.start, p.Held(), MSG_NOSIGNAL);
      if (put > 0) {
        p.start += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (put < 0 && errno == EINTR) continue;
      return false;
    }
    if (p.Held() == 0) {
      // Nothing held at rest.
      std::vector<char>().swap(p.bytes);
      p.start = 0;
      if (p.eof && !p.shut) {
        shutdown(to, SHUT_WR);
        p.shut = true;
      }
    }
    return true;
  };
  bool ok = fill(c.client, c.up, true) && drain(c.inner, c.up) && fill(c.inner, c.down, false) &&
            drain(c.client, c.down) && fill(c.client, c.up, true) && drain(c.inner, c.up);
  if (!ok || (c.up.shut && c.down.shut)) {
    Close(c.client);
    return;
  }
  auto want = [&](int fd, uint64_t tag, const Pipe& in, const Pipe& out, int shift) {
    uint32_t e = 0;
    if (!in.eof && in.Held() < cap) e |= EPOLLIN;
    if (out.Held() > 0) e |= EPOLLOUT;
    const uint32_t had = (c.events >> shift) & 0xffff;
    if (e != had) {
      epoll_event ev{};
      ev.events = e;
      ev.data.u64 = tag;
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
      c.events = (c.events & ~(0xffffu << shift)) | (e << shift);
    }
  };
  const auto client_tag = static_cast<uint64_t>(c.client);
  want(c.client, client_tag, c.up, c.down, 0);
  want(c.inner, client_tag | (uint64_t{1} << 32), c.down, c.up, 16);
}

void Http2Front::Close(int client_fd) {
  auto it = conns_.find(client_fd);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.client, nullptr);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
  close(c.client);
  close(c.inner);
  {
    std::lock_guard lock(peers_mu_);
    peers_.erase(c.grpc_peer);
  }
  conns_.erase(it);
}

}  // namespace sentrel::platform::grpcserver
