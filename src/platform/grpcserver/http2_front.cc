/*
 * Listens for gRPC clients on a TCP port, gives gRPC one end of a socket pair for each admitted
 * client, and copies bytes both ways while FrameWatch follows the HTTP/2 frames. Accept hands a
 * new socket to Admit, which builds the connection; after that epoll events call Pump, which
 * reads, checks, writes, and then either sets the next wait or closes. Counts and token budgets
 * kept by client address span its connections and outlast them; OnTimer releases them later. This
 * state belongs to the loop thread, so public calls reach it through RunOnLoop; only the peer
 * names have a mutex. Start must run before any client is served, and Shutdown ends the loop.
 */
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "platform/grpcserver/frame_watch.h"
#include "platform/http/connection_caps.h"

namespace sentrel::platform::grpcserver {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kGoAway = 0x7;
constexpr uint32_t kEnhanceYourCalm = 0xb;
// The client's socket and both ends of the pair.
constexpr size_t kDescriptorsPerConnection = 3;
// When the process runs out of descriptors, accepting pauses this long.
constexpr auto kAcceptPause = 100ms;
// Bounds one wakeup's accepts so that a rush of new clients cannot hold up the open connections on
// the same loop.
constexpr int kAcceptBatch = 64;
// What a closing connection reads and drops of what its client still sends,
// so that the close is a FIN after what was written to it, not a reset
// that discards it.
constexpr size_t kDiscardBytes = 64 << 10;

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("ipv4:{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  // An IPv4 client of a dual-stack listener arrives as a mapped IPv6 address; its last four bytes
  // are the IPv4 address, so it is named the same as on an IPv4 listener.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("ipv4:{}:{}", host, ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("ipv6:[{}]:{}", host, ntohs(in6->sin6_port));
}

// The current flags are read first so that setting this one keeps the others.
void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Errors that end only this attempt: the descriptor is still good and the same call may succeed
// later.
bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A direction's bytes in flight: read into the back, written from the front.
struct Pipe {
  std::vector<char> bytes;
  size_t start = 0;
  bool eof = false;  // the reading side has no more
  // Bytes before `start` are already written but stay in the vector until the next read compacts
  // it.
  size_t Held() const { return bytes.size() - start; }
  // Swapping with an empty vector gives the memory back, which clear() would not, so an idle
  // connection costs no buffer. `eof` is left as it was.
  void Drop() {
    std::vector<char>().swap(bytes);
    start = 0;
  }
};

// A GOAWAY frame: no stream above `last_stream` was taken.
std::string GoAway(uint32_t last_stream, uint32_t code) {
  // Nine bytes of frame header and eight of payload. The length, 8, fits in the last of its three
  // bytes; flags and stream id stay zero, since a GOAWAY concerns the whole connection.
  std::string f(17, '\0');
  f[2] = 8;
  f[3] = static_cast<char>(kGoAway);
  for (int i = 0; i < 4; ++i) {
    // Big-endian, high byte first: a last_stream of 0x0102 becomes 0, 0, 1, 2 in f[9] to f[12].
    f[9 + i] = static_cast<char>(last_stream >> (24 - 8 * i));
    f[13 + i] = static_cast<char>(code >> (24 - 8 * i));
  }
  return f;
}

}  // namespace

// Owned by conns_. It has no destructor that closes descriptors, so Close must release them before
// the entry is erased.
struct Http2Front::Conn {
  uint64_t id = 0;
  int client = -1;
  int inner = -1;  // ours of the pair; gRPC holds the other
  // Ids from the loop; zero means not watched, which Close and Want test before removing.
  uint64_t client_watch = 0, inner_watch = 0;
  // Kept so that Want can skip a Modify when the mask has not changed.
  uint32_t client_events = EPOLLIN, inner_events = EPOLLIN;  // as registered
  // The name "fd:N", with N gRPC's end of the pair, and the key into peers_.
  std::string grpc_peer;
  std::string peer;  // the client's address, the key of its share
  Pipe up, down;     // client to gRPC, gRPC to client
  // gRPC has hung up or failed its end: nothing more goes to it, and what
  // it wrote before is read to its end.
  bool grpc_gone = false;
  // Set once, when either side has ended; linger_until is then a fixed deadline that later traffic
  // does not extend.
  bool lingering = false;
  Clock::time_point linger_until;
  FrameWatch frames;
  // Its streams before acknowledgement counted in its address's share.
  uint32_t unacked_streams = 0;
  // Set when the client has opened or reset too many: the bound's verdict.
  std::optional<FrameWatch::Verdict> refused;

  explicit Conn(FrameWatch::Limits limits) : frames(limits) {}

  bool GrpcEnded() const { return grpc_gone || down.eof; }
};

// Binds and listens at once, so port() is settled and errors surface here, but nothing is accepted
// before Start. A failure closes what was opened and throws.
Http2Front::Http2Front(const std::string& host, int port, Options options) : options_(options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string node = host.empty() ? "::" : host;
  // getaddrinfo takes an IPv6 literal without the brackets.
  if (node.size() > 2 && node.front() == '[' && node.back() == ']')
    node = node.substr(1, node.size() - 2);
  if (int rc = getaddrinfo(node.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    throw Error(fmt::format("cannot listen on {}:{}: {}", host, port, gai_strerror(rc)));
  }
  listen_fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ >= 0) {
    int one = 1, zero = 0;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turning V6ONLY off lets the one IPv6 socket take IPv4 clients too, which an empty host
    // relies on.
    if (found->ai_family == AF_INET6)
      setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const bool bound = listen_fd_ >= 0 && bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
                     listen(listen_fd_, 1024) == 0;
  // Saved at once, as freeaddrinfo and close may overwrite errno before the message is built.
  const int err = errno;
  freeaddrinfo(found);
  if (!bound) {
    if (listen_fd_ >= 0) close(listen_fd_);
    throw Error(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(err)));
  }
  // Read back from the socket because a requested port of 0 lets the kernel choose.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);

  max_connections_ = std::max<size_t>(1, options_.max_connections);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Connections may use a quarter of the descriptor limit, at three each: a limit of 1024 gives
    // 256, and so 85 connections. At least one is kept however low the limit is.
    max_connections_ = std::min<size_t>(
        max_connections_,
        std::max<size_t>(1, static_cast<size_t>(files.rlim_cur) / 4 / kDescriptorsPerConnection));
    // Said where the limit cuts a port's cap, so that a limit every port
    // fits draws no warning.
    if (max_connections_ < options_.max_connections) {
      log::Warn()
          .Int("port", port_)
          .Int("limit", static_cast<int64_t>(files.rlim_cur))
          .Int("hard_limit", static_cast<int64_t>(files.rlim_max))
          .Int("connections", static_cast<int64_t>(max_connections_))
          .Int("wanted", static_cast<int64_t>(options_.max_connections))
          .Msg("open-file limit is low: the port admits fewer connections");
    }
  }
  max_connections_per_peer_ = options_.max_connections_per_peer == 0
                                  ? 0
                                  : std::min(options_.max_connections_per_peer, max_connections_);

  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    const int timer_err = errno;
    close(listen_fd_);
    throw Error(fmt::format("cannot listen on {}:{}: timerfd_create: {}", host, port,
                            std::strerror(timer_err)));
  }
  try {
    // The destructor does not run when a constructor throws, so both descriptors are closed here
    // by hand.
    loop_ = std::make_unique<EventLoop>("grpc-front");
  } catch (const Error& e) {
    close(timer_fd_);
    close(listen_fd_);
    throw Error(fmt::format("cannot listen on {}:{}: {}", host, port, e.what()));
  }
}

// Shutdown comes first so that the loop has stopped watching these descriptors before they are
// closed.
Http2Front::~Http2Front() {
  Shutdown();
  for (int fd : {listen_fd_, timer_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Runs the task on the loop thread and waits for it, passing its exception back to the caller. On
// the loop thread it runs directly, since waiting there for a posted task would deadlock. The wait
// is also what makes capturing locals by reference valid.
void Http2Front::RunOnLoop(std::function<void()> task) {
  if (loop_->OnLoopThread()) {
    task();
    return;
  }
  std::promise<void> done;
  loop_->Post([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void Http2Front::Start(grpc::Server* server) {
  // Set before the port is watched, because Admit passes it to gRPC for the first client.
  server_ = server;
  RunOnLoop([this] {
    timer_watch_ = loop_->Add(timer_fd_, EPOLLIN, [this](uint32_t) { OnTimer(); });
    listen_watch_ = loop_->Add(listen_fd_, EPOLLIN, [this](uint32_t) { Accept(); });
    accepting_ = true;
  });
}

// Open connections go on being served. Clearing accept_paused_ keeps OnTimer from resuming a watch
// that is gone. Does nothing before Start or after Shutdown.
void Http2Front::StopAccepting() {
  if (!loop_ || server_ == nullptr) return;
  RunOnLoop([this] {
    if (listen_watch_ != 0) loop_->Remove(listen_watch_);
    listen_watch_ = 0;
    accepting_ = false;
    accept_paused_ = false;
  });
}

void Http2Front::Shutdown() {
  if (!loop_) return;
  RunOnLoop([this] {
    CloseAll();
    for (uint64_t* w : {&listen_watch_, &timer_watch_}) {
      if (*w != 0) loop_->Remove(*w);
      *w = 0;
    }
    accepting_ = false;
  });
  // With the loop gone a second call returns at the top, as when the destructor follows an
  // explicit Shutdown.
  loop_.reset();
}

// Turns the name gRPC knows a connection by into its client's address; an unknown name comes back
// unchanged. The lock lets threads other than the loop's ask.
std::string Http2Front::ClientOf(const std::string& grpc_peer) const {
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(grpc_peer);
  return it == peers_.end() ? grpc_peer : it->second.address;
}

// A waiting connection keeps the port readable, so without the pause each wait would wake at once
// only for accept to fail again. The watch stays registered with an empty mask, and OnTimer
// restores it after kAcceptPause.
void Http2Front::PauseAccepting() {
  if (accept_paused_ || listen_watch_ == 0) return;
  const auto now = Clock::now();
  if (http::CapLogDue(last_fd_log_, now)) {
    log::Warn()
        .Int("port", port_)
        .Str("error", std::strerror(errno))
        .Msg("gRPC port cannot accept, pausing");
  }
  try {
    loop_->Modify(listen_watch_, listen_fd_, 0);
  } catch (const Error&) {
    return;  // still watched: the next accept tries again
  }
  accept_paused_ = true;
  accept_resume_ = now + kAcceptPause;
  ArmTimer();
}

void Http2Front::Accept() {
  // The flags are tested each round because Admit can pause accepting itself when the socket pair
  // cannot be made.
  for (int i = 0; i < kAcceptBatch && accepting_ && !accept_paused_; ++i) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int client =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      Admit(client, a);
      continue;
    }
    switch (errno) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        PauseAccepting();
        return;
      // Either no client is waiting or the socket cannot accept; trying again at once would give
      // the same answer.
      case EAGAIN:
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
        return;
      default:
        // The connection failed before it was taken: take the next.
        continue;
    }
  }
}

// Takes over `client`, so each refusal closes it. The cheap checks come before the socket pair,
// and the address is counted only after both watches exist, so the earlier exits have no count to
// undo.
void Http2Front::Admit(int client, const sockaddr_storage& address) {
  std::string peer = http::PeerAddress(address);
  auto held = of_peer_.find(peer);
  const auto admission = http::Admit({max_connections_, max_connections_per_peer_}, conns_.size(),
                                     held == of_peer_.end() ? 0 : held->second);
  if (admission != http::Admission::kAdmit) {
    close(client);
    const auto now = Clock::now();
    if (admission == http::Admission::kPeerAtCap) {
      if (http::CapLogDue(last_peer_cap_log_, now)) {
        log::Warn()
            .Int("port", port_)
            .Str("peer", peer)
            .Int("max_connections_per_peer", static_cast<int64_t>(max_connections_per_peer_))
            .Msg("gRPC port at its connection limit for one peer, refusing its connections");
      }
    } else if (http::CapLogDue(last_cap_log_, now)) {
      log::Warn()
          .Int("port", port_)
          .Int("max_connections", static_cast<int64_t>(max_connections_))
          .Msg("gRPC port at its connection limit, refusing connections");
    }
    return;
  }
  // An address that has spent its budget is refused its connections until
  // it refills: each would cost gRPC a transport for streams it may not open.
  if (auto b = budgets_.find(peer); b != budgets_.end()) {
    const auto now = Clock::now();
    b->second.streams.Refill(now, options_.stream_burst_per_peer,
                             options_.streams_per_second_per_peer);
    b->second.resets.Refill(now, options_.reset_burst_per_peer,
                            options_.resets_per_second_per_peer);
    // Tokens are fractional and one stream or reset costs a whole one. With 0.4 left at 20 a
    // second, the address is admitted again after 30 ms.
    if (b->second.streams.tokens < 1 || b->second.resets.tokens < 1) {
      close(client);
      if (http::CapLogDue(last_budget_refusal_log_, now)) {
        log::Warn()
            .Int("port", port_)
            .Str("peer", peer)
            .Msg(
                "gRPC port refusing the connections of an address that opened or reset streams "
                "too fast");
      }
      return;
    }
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    close(client);
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      PauseAccepting();
    }
    return;
  }
  int one = 1;
  // Small frames go out at once instead of waiting to be joined with later data.
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // gRPC reads its end without waiting, as its own sockets.
  NonBlocking(pair[0]);
  NonBlocking(pair[1]);
  auto owned = std::make_unique<Conn>(
      FrameWatch::Limits{.max_header_block_bytes = options_.max_header_block_bytes,
                         .max_streams_before_ack = options_.max_streams_before_ack});
  Conn& c = *owned;
  c.id = next_id_++;
  c.client = client;
  c.inner = pair[0];
  c.grpc_peer = fmt::format("fd:{}", pair[1]);
  c.peer = std::move(peer);
  try {
    // The callbacks hold the id, not a pointer, so an event that comes after Close finds no entry
    // and is ignored.
    c.client_watch = loop_->Add(client, EPOLLIN, [this, id = c.id](uint32_t events) {
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        // Reset, or gone both ways: nothing more can be written to it.
        Close(*it->second);
        return;
      }
      Pump(*it->second);
    });
    c.inner_watch = loop_->Add(pair[0], EPOLLIN, [this, id = c.id](uint32_t events) {
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      // gRPC closed its end: epoll says so on every wait from now on.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) it->second->grpc_gone = true;
      Pump(*it->second);
    });
  } catch (const Error&) {
    // Only the first watch can exist here: if the second Add threw, it must go before its
    // descriptor is closed. gRPC has not been given pair[1] yet, so that is closed here too.
    if (c.client_watch != 0) loop_->Remove(c.client_watch);
    close(client);
    close(pair[0]);
    close(pair[1]);
    return;
  }
  {
    // Entered before gRPC gets its end, so that ClientOf already knows the name when the first
    // call arrives.
    std::lock_guard lock(peers_mu_);
    peers_[c.grpc_peer] = Peer{c.id, AddressText(address)};
  }
  ++of_peer_[c.peer];
  conns_.emplace(c.id, std::move(owned));
  // gRPC takes its end over (and closes it).
  grpc::AddInsecureChannelFromFd(server_, pair[1]);
  // Pump may close the connection, so `c` must not be used after it.
  Pump(c);
}

// Moves what can be moved each way, checks the client's frames, and sets
// what to wait for next; closes the connection when it is over.
void Http2Front::Pump(Conn& c) {
  // Bounds each direction. A full pipe is not read into, so a slow receiver holds back the sender
  // instead of growing memory. Wherever Close is called below, `c` is destroyed and the function
  // returns at once.
  const size_t cap = options_.buffer_bytes;
  // Reads what `from` has, up to the cap, and follows its frames; false
  // when the connection must end (a read failed, or a header block passed
  // its bound). A client past a stream bound is marked, and read no more.
  auto fill = [&](int from, Pipe& p, bool from_client) -> bool {
    while (!p.eof && p.Held() < cap) {
      // Written bytes are cut off first so that the vector never grows past the cap: with 1000
      // bytes and start at 900, 100 remain and cap - 100 can be read.
      if (p.start > 0) {
        p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(p.start));
        p.start = 0;
      }
      const size_t old = p.bytes.size();
      p.bytes.resize(old + (cap - p.Held()));
      ssize_t got = recv(from, p.bytes.data() + old, p.bytes.size() - old, 0);
      // Taken before the resize, which may change errno. The resize then trims the buffer to what
      // really arrived, or to its old size on failure.
      const int err = errno;
      p.bytes.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got == 0) {
        p.eof = true;
        break;
      }
      if (got < 0) {
        if (err == EINTR) continue;
        if (Transient(err)) break;
        return false;
      }
      const std::span<const uint8_t> read(reinterpret_cast<const uint8_t*>(p.bytes.data()) + old,
                                          static_cast<size_t>(got));
      if (!from_client) {
        c.frames.FromServer(read);
        continue;
      }
      // The room is worked out anew for each read, because other connections of the same address
      // draw on it too. With a limit of 100 and 30 held, 70 are left.
      auto share = unacked_streams_of_peer_.find(c.peer);
      const uint32_t held = share == unacked_streams_of_peer_.end() ? 0 : share->second;
      Budget& budget = BudgetOf(c.peer, Clock::now());
      const FrameWatch::Room room{
          .before_ack = held < options_.max_streams_before_ack_per_peer
                            ? options_.max_streams_before_ack_per_peer - held
                            : 0,
          .streams = static_cast<uint32_t>(budget.streams.tokens),
          .resets = static_cast<uint32_t>(budget.resets.tokens)};
      const uint64_t streams = c.frames.streams(), resets = c.frames.resets();
      const auto verdict = c.frames.FromClient(read, room);
      // Charges what this read added to the running counts: going from 10 to 13 streams costs
      // three tokens.
      budget.streams.tokens -= static_cast<double>(c.frames.streams() - streams);
      budget.resets.tokens -= static_cast<double>(c.frames.resets() - resets);
      // Once the settings are acknowledged the connection's streams leave the address's share,
      // hence the zero.
      CountStreams(c, c.frames.acknowledged() ? 0 : c.frames.streams_before_ack());
      switch (verdict) {
        case FrameWatch::Verdict::kGoOn:
          continue;
        case FrameWatch::Verdict::kHeaderBlockTooLarge:
          return false;
        case FrameWatch::Verdict::kTooManyStreams:
        case FrameWatch::Verdict::kPeerTooManyStreams:
        case FrameWatch::Verdict::kPeerStreamsTooFast:
        case FrameWatch::Verdict::kPeerResetsTooFast:
          // Returns true so that Pump goes on to RefuseStreams and the client gets a GOAWAY; false
          // would close without one.
          c.refused = verdict;
          return true;
      }
    }
    return true;
  };
  // Writes what `p` holds to `to`, as far as it takes; false when it
  // cannot take more (gone).
  auto drain = [&](int to, Pipe& p) -> bool {
    while (p.Held() > 0) {
      // Without MSG_NOSIGNAL, writing to a closed socket would raise SIGPIPE, which by default
      // ends the process.
      ssize_t put = send(to, p.bytes.data() + p.start, p.Held(), MSG_NOSIGNAL);
      if (put > 0) {
        p.start += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && Transient(errno)) break;
      return false;
    }
    if (p.Held() == 0) p.Drop();  // nothing held at rest
    return true;
  };

  if (!c.up.eof && !c.GrpcEnded() && !fill(c.client, c.up, true)) {
    Close(c);
    return;
  }
  // Must come before the drain to gRPC: it drops the bytes that broke the bound before they can be
  // passed on. It sets grpc_gone, so it runs once per connection.
  if (c.refused && !c.grpc_gone) RefuseStreams(c, static_cast<int>(*c.refused));
  // A failed write does not close the connection, since what gRPC has already written may still be
  // owed to the client.
  if (!c.GrpcEnded() && !drain(c.inner, c.up)) c.grpc_gone = true;
  // What gRPC wrote before it hung up is still read, to its end.
  if (!c.down.eof && !c.up.eof && !fill(c.inner, c.down, false)) c.down.eof = true;
  if (!c.up.eof && !drain(c.client, c.down)) {
    Close(c);
    return;
  }
  if (c.GrpcEnded()) {
    // Nothing more reaches gRPC; once all it wrote is with the client, the
    // connection is over.
    c.up.Drop();
    if (c.down.eof && c.down.Held() == 0) {
      Close(c);
      return;
    }
  }
  if (c.up.eof) {
    // The client has ended: gRPC gets what it sent before, and the
    // connection is over.
    c.down.Drop();
    if (c.up.Held() == 0 || c.GrpcEnded()) {
      Close(c);
      return;
    }
  }
  // One side has ended and bytes remain for the other; the deadline keeps a receiver that stops
  // reading from holding the connection for good.
  if ((c.up.eof || c.GrpcEnded()) && !c.lingering) Linger(c);
  Want(c);
}

// Sets this connection's count and moves its address's total by the difference: from 5 to 8 adds
// 3, from 8 to 0 takes 8 away. A total thus covers open connections and the closed ones still in
// held_streams_.
void Http2Front::CountStreams(Conn& c, uint32_t streams) {
  if (streams == c.unacked_streams) return;
  if (streams < c.unacked_streams) {
    UncountStreams(c.peer, c.unacked_streams - streams);
  } else {
    unacked_streams_of_peer_[c.peer] += streams - c.unacked_streams;
  }
  c.unacked_streams = streams;
}

void Http2Front::UncountStreams(const std::string& peer, uint32_t streams) {
  auto it = unacked_streams_of_peer_.find(peer);
  if (it == unacked_streams_of_peer_.end()) return;
  // Clamped so that the unsigned total cannot wrap; an entry that reaches zero is erased.
  it->second -= std::min(it->second, streams);
  if (it->second == 0) unacked_streams_of_peer_.erase(it);
}

// A new address starts with full buckets; a known one is refilled up to `now` before use.
Http2Front::Budget& Http2Front::BudgetOf(const std::string& peer, Clock::time_point now) {
  auto [it, added] = budgets_.try_emplace(peer);
  Budget& b = it->second;
  if (added) {
    b.streams = {static_cast<double>(options_.stream_burst_per_peer), now};
    b.resets = {static_cast<double>(options_.reset_burst_per_peer), now};
  } else {
    b.streams.Refill(now, options_.stream_burst_per_peer, options_.streams_per_second_per_peer);
    b.resets.Refill(now, options_.reset_burst_per_peer, options_.resets_per_second_per_peer);
  }
  return b;
}

// Adds tokens for the time passed, up to the burst, and tells whether the bucket is full. With a
// burst of 100 at 10 a second, 40 tokens become 65 after 2.5 s and stop at 100 after 10 s. A `now`
// that is not later changes nothing.
bool Http2Front::Bucket::Refill(Clock::time_point now, uint32_t burst, uint32_t per_second) {
  const double seconds = std::chrono::duration<double>(now - at).count();
  if (seconds > 0) {
    tokens = std::min<double>(burst, tokens + seconds * per_second);
    at = now;
  }
  return tokens >= burst;
}

// Forgets an address without connections once both buckets are full; a new budget starts full, so
// nothing is lost. Entries put back lie a second ahead, so the loop ends.
void Http2Front::CheckBudgets(Clock::time_point now) {
  while (!budget_checks_.empty() && budget_checks_.begin()->first <= now) {
    const std::string peer = std::move(budget_checks_.begin()->second);
    budget_checks_.erase(budget_checks_.begin());
    auto it = budgets_.find(peer);
    // An address with connections again is checked once they have closed.
    if (it == budgets_.end() || of_peer_.contains(peer)) continue;
    Budget& b = it->second;
    const bool streams_full =
        b.streams.Refill(now, options_.stream_burst_per_peer, options_.streams_per_second_per_peer);
    const bool resets_full =
        b.resets.Refill(now, options_.reset_burst_per_peer, options_.resets_per_second_per_peer);
    if (streams_full && resets_full) {
      budgets_.erase(it);
    } else {
      budget_checks_.emplace(now + std::chrono::seconds(1), peer);
    }
  }
}

void Http2Front::RefuseStreams(Conn& c, int why) {
  const auto now = Clock::now();
  const auto verdict = static_cast<FrameWatch::Verdict>(why);
  // Separate times for each kind, so that frequent lines of one kind do not silence another.
  Clock::time_point& last_log =
      verdict == FrameWatch::Verdict::kPeerStreamsTooFast  ? last_stream_budget_log_
      : verdict == FrameWatch::Verdict::kPeerResetsTooFast ? last_reset_budget_log_
                                                           : last_streams_log_;
  if (http::CapLogDue(last_log, now)) {
    auto share = unacked_streams_of_peer_.find(c.peer);
    auto line = log::Warn();
    line.Int("port", port_)
        .Str("peer", c.peer)
        .Int("streams", c.frames.streams_before_ack())
        .Int("peer_streams", share == unacked_streams_of_peer_.end() ? 0 : share->second);
    switch (verdict) {
      case FrameWatch::Verdict::kPeerStreamsTooFast:
        line.Int("stream_burst_per_peer", options_.stream_burst_per_peer)
            .Int("streams_per_second_per_peer", options_.streams_per_second_per_peer)
            .Msg("gRPC port closed a connection whose address opened streams too fast");
        break;
      case FrameWatch::Verdict::kPeerResetsTooFast:
        line.Int("reset_burst_per_peer", options_.reset_burst_per_peer)
            .Int("resets_per_second_per_peer", options_.resets_per_second_per_peer)
            .Msg("gRPC port closed a connection whose address reset streams too fast");
        break;
      default: {
        const bool peer = verdict == FrameWatch::Verdict::kPeerTooManyStreams;
        line.Int(peer ? "max_streams_before_ack_per_peer" : "max_streams_before_ack",
                 peer ? options_.max_streams_before_ack_per_peer : options_.max_streams_before_ack)
            .Msg(
                "gRPC port closed a connection that opened too many streams before "
                "acknowledging its settings");
      }
    }
  }
  // Nothing more of the client reaches gRPC, and gRPC, its end closed,
  // lets go of the streams it holds.
  c.up.Drop();
  // The watch goes before the descriptor is closed, as its number may be reused; -1 then keeps
  // Close from closing it again.
  if (c.inner_watch != 0) loop_->Remove(c.inner_watch);
  c.inner_watch = 0;
  close(c.inner);
  c.inner = -1;
  c.grpc_gone = true;
  c.down.eof = true;
  // What gRPC wrote goes to the client up to its last whole frame, then
  // the GOAWAY; when part of an unfinished frame has gone already, the
  // close alone ends the connection.
  const size_t partial = c.frames.server_partial();
  // With 120 bytes held and 20 of them an unfinished frame, 100 stay and the GOAWAY follows. With
  // only 10 held, the frame's start has already gone out and the client would take the GOAWAY for
  // the rest of it.
  if (partial <= c.down.Held()) {
    c.down.bytes.resize(c.down.bytes.size() - partial);
    const std::string frame = GoAway(c.frames.last_stream(), kEnhanceYourCalm);
    c.down.bytes.insert(c.down.bytes.end(), frame.begin(), frame.end());
  }
}

// Sets what each side is watched for. A side that has ended is watched no
// more: a hang-up is reported on every wait, whatever is asked for.
void Http2Front::Want(Conn& c) {
  const size_t cap = options_.buffer_bytes;
  auto set = [&](uint64_t& watch, int fd, uint32_t& had, bool ended, uint32_t want) {
    if (watch == 0) return true;
    if (ended) {
      loop_->Remove(watch);
      watch = 0;
      return true;
    }
    if (want == had) return true;
    try {
      loop_->Modify(watch, fd, want);
    } catch (const Error&) {
      return false;
    }
    had = want;
    return true;
  };
  const bool grpc_ended = c.GrpcEnded();
  uint32_t client = 0, inner = 0;
  // Reading is asked for only while there is room and writing only while bytes wait; otherwise
  // epoll would wake the loop with nothing to do. When `up` is full, the client is not read until
  // gRPC's end takes some.
  if (!grpc_ended && c.up.Held() < cap) client |= EPOLLIN;
  if (c.down.Held() > 0) client |= EPOLLOUT;
  if (!c.up.eof && !c.down.eof && c.down.Held() < cap) inner |= EPOLLIN;
  if (c.up.Held() > 0) inner |= EPOLLOUT;
  if (!set(c.client_watch, c.client, c.client_events, c.up.eof, client) ||
      !set(c.inner_watch, c.inner, c.inner_events, grpc_ended, inner)) {
    // A connection left with the wrong mask might never be woken, so it is closed.
    Close(c);
  }
}

void Http2Front::Linger(Conn& c) {
  c.lingering = true;
  c.linger_until = Clock::now() + options_.linger;
  // Ordered by deadline, with the id to tell equal ones apart; Close needs the same pair to erase
  // the entry.
  lingering_.emplace(c.linger_until, c.id);
  ArmTimer();
}

// Releases everything the connection holds and destroys `c`, so callers must not touch it
// afterwards. Watches are removed before their descriptors are closed.
void Http2Front::Close(Conn& c) {
  for (uint64_t* w : {&c.client_watch, &c.inner_watch}) {
    if (*w != 0) loop_->Remove(*w);
    *w = 0;
  }
  if (c.lingering) lingering_.erase({c.linger_until, c.id});
  char sink[16 << 10];
  // The socket does not block, so this stops when nothing is waiting; the bound, four full reads,
  // stops a client that keeps sending from holding the loop.
  for (size_t dropped = 0; dropped < kDiscardBytes;) {
    ssize_t got = recv(c.client, sink, sizeof sink, 0);
    if (got <= 0) break;
    dropped += static_cast<size_t>(got);
  }
  close(c.client);
  if (c.inner >= 0) close(c.inner);
  if (c.unacked_streams > 0) {
    // The streams stay in the address's share for a while, so that reconnecting does not free it
    // at once. The delay is the same for each entry, so the front of the queue falls due first.
    held_streams_.push_back(
        HeldStreams{Clock::now() + options_.streams_held_after_close, c.peer, c.unacked_streams});
    ArmTimer();
  }
  {
    std::lock_guard lock(peers_mu_);
    auto it = peers_.find(c.grpc_peer);
    // gRPC may have closed its end already and a newer connection received the same number and
    // name; comparing ids leaves that one's entry alone.
    if (it != peers_.end() && it->second.conn == c.id) peers_.erase(it);
  }
  if (auto it = of_peer_.find(c.peer); it != of_peer_.end() && --it->second == 0) {
    of_peer_.erase(it);
    // Its budget is kept until it would be full again.
    if (auto b = budgets_.find(c.peer); b != budgets_.end()) {
      const auto now = Clock::now();
      // Seconds until the bucket is full: 40 of 100 tokens at 10 a second take 6. A zero rate
      // gives 0 instead of a division by zero. The slower bucket sets the time of the check.
      const auto refill = [](const Bucket& k, uint32_t burst, uint32_t per_second) {
        return per_second == 0 ? 0.0 : (burst - std::min<double>(burst, k.tokens)) / per_second;
      };
      const double seconds = std::max(refill(b->second.streams, options_.stream_burst_per_peer,
                                             options_.streams_per_second_per_peer),
                                      refill(b->second.resets, options_.reset_burst_per_peer,
                                             options_.resets_per_second_per_peer));
      budget_checks_.emplace(
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
          c.peer);
      ArmTimer();
    }
  }
  conns_.erase(c.id);
}

void Http2Front::CloseAll() {
  while (!conns_.empty()) Close(*conns_.begin()->second);
}

void Http2Front::OnTimer() {
  uint64_t expirations = 0;
  // Reading clears the expiry, without which epoll would keep reporting the timer; the count
  // itself is not needed.
  [[maybe_unused]] ssize_t r = read(timer_fd_, &expirations, sizeof expirations);
  const auto now = Clock::now();
  while (!lingering_.empty() && lingering_.begin()->first <= now) {
    auto it = conns_.find(lingering_.begin()->second);
    if (it == conns_.end()) {
      lingering_.erase(lingering_.begin());
      continue;
    }
    // Close erases the lingering_ entry itself, which moves this loop on.
    Close(*it->second);
  }
  while (!held_streams_.empty() && held_streams_.front().until <= now) {
    UncountStreams(held_streams_.front().peer, held_streams_.front().streams);
    held_streams_.pop_front();
  }
  CheckBudgets(now);
  if (accept_paused_ && now >= accept_resume_) {
    try {
      loop_->Modify(listen_watch_, listen_fd_, EPOLLIN);
      accept_paused_ = false;
    } catch (const Error&) {
      accept_resume_ = now + kAcceptPause;
    }
  }
  ArmTimer();
}

// One timer serves every deadline: it is set to the earliest, replacing the previous setting. With
// none pending the zero spec disarms it. It fires once, so whoever adds a deadline must call this
// again.
void Http2Front::ArmTimer() {
  std::optional<Clock::time_point> next;
  if (!lingering_.empty()) next = lingering_.begin()->first;
  if (!held_streams_.empty() && (!next || held_streams_.front().until < *next)) {
    next = held_streams_.front().until;
  }
  if (!budget_checks_.empty() && (!next || budget_checks_.begin()->first < *next)) {
    next = budget_checks_.begin()->first;
  }
  if (accept_paused_ && (!next || accept_resume_ < *next)) next = accept_resume_;
  itimerspec spec{};
  if (next) {
    // At least 1 ms, because a deadline already past would give zero or less, and zero disarms the
    // timer instead of firing it.
    const auto in = std::max<Clock::duration>(*next - Clock::now(), 1ms);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(in).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

}  // namespace sentrel::platform::grpcserver
