#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/epoll_add_failure.h"
#include "testing/log_capture.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::platform::http {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests for the server: generous, as the machine may be
// loaded; a passing test never waits this long.
constexpr int kWaitMs = 20000;

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// `send_buffer`: the socket's send buffer, when not 0. `from`: the loopback
// address the connection comes from (every 127.x.y.z is the machine's own),
// so that a test can play several peers.
int Connect(int port, int send_buffer = 0, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && send_buffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool Has(const std::string& header_line) const {
    return head.find("\r\n" + header_line + "\r\n") != std::string::npos;
  }
};

// A client connection of the test's own, to send exactly the bytes a case
// needs and to see what the server does with the connection.
class Peer {
 public:
  explicit Peer(int port, int send_buffer = 0, const char* from = "127.0.0.1")
      : fd_(Connect(port, send_buffer, from)) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  // False once the server has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        closed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next response (of a HEAD request: without a body); nullopt when the
  // connection ends first.
  std::optional<Reply> Read(bool head_only = false) {
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r;
        r.head = buf_.substr(0, end + 2);
        r.status = std::stoi(buf_.substr(9, 3));
        size_t length = 0;
        if (size_t at = r.head.find("\r\nContent-Length: "); at != std::string::npos) {
          length = std::stoul(r.head.substr(at + 18));
        }
        if (head_only) length = 0;
        if (buf_.size() >= end + 4 + length) {
          r.body = buf_.substr(end + 4, length);
          buf_.erase(0, end + 4 + length);
          return r;
        }
      }
      if (!Fill(kWaitMs)) return std::nullopt;
    }
  }

  // Reads until the server closes the connection; true when it did.
  bool WaitForClose() {
    while (Fill(kWaitMs)) {
    }
    return closed_;
  }

  // True when the server has not closed the connection (nothing to read).
  bool Open() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Waits up to `ms` for bytes; false on a time-out or at the end.
  bool Fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, ms) != 1) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string& buffered() { return buf_; }

 private:
  int fd_;
  bool closed_ = false;
  std::string buf_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string ChunkedPost(const std::string& chunks) {
  return "POST /e HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Answers every path with "METHOD PATH BODY".
class EchoServer {
 public:
  explicit EchoServer(Server::Options options = {}) : server_(std::move(options)) {
    server_.SetFallback([](const Request& r) {
      return Response{.body = r.method + " " + r.path + " " + r.body,
                      .headers = {{"X-Expect", r.Header("expect")}}};
    });
    port_ = server_.Start("127.0.0.1", 0);
  }
  int port() const { return port_; }
  Server& server() { return server_; }

 private:
  Server server_;
  int port_;
};

// Limits small enough for a test to pass them; time-outs no test waits for.
Server::Options SmallLimits() {
  return Server::Options{.request_timeout = 5min,
                         .keep_alive_timeout = 5min,
                         .keep_alive_max_requests = 100,
                         .max_body_bytes = 1024,
                         .max_header_bytes = 4096,
                         .max_headers = 20};
}

TEST(HttpServerTest, RoutesExactPathsAddedAtAnyTime) {
  Server server;
  server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
  int port = server.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  Client client;
  Context ctx;
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/healthz")}).body, "ok");
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/healthz/x")}).status, 404);

  server.Handle("/echo", [](const Request& r) {
    return Response{.status = 201,
                    .content_type = "application/json",
                    .body = r.Header("X-Thing") + ":" + r.path,
                    .headers = {{"X-Reply", "yes"}}};
  });
  server.SetFallback([](const Request& r) { return Response{.status = 418, .body = r.path}; });
  ClientResponse r = client.Do(ctx, {.url = Url(port, "/echo"), .headers = {{"x-thing", "t"}}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "t:/echo");
  EXPECT_EQ(r.Header("x-reply"), "yes");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/other")}).status, 418);
  EXPECT_EQ(client.Do(ctx, {.method = "HEAD", .url = Url(port, "/healthz")}).status, 200);
  // The query does not take part in routing; escapes in the path are decoded.
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/healthz?verbose=1")}).body, "ok");
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/%65cho?x")}).body, ":/echo");

  server.Handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  ClientResponse thrown = client.Do(ctx, {.url = Url(port, "/throw")});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "internal server error");
}

TEST(HttpServerTest, SecondServerOnTheSamePortFailsToBind) {
  Server first;
  int port = first.Start("127.0.0.1", 0);
  Server second;
  try {
    second.Start("127.0.0.1", port);
    FAIL() << "bound a port that is in use";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

// A descriptor the epoll set does not take would leave a server that
// listens and never accepts (the listener) or never hears its stop (the
// wake-up): the start fails instead, and the next one on the port works.
TEST(HttpServerTest, AStartWhoseDescriptorTheEpollSetRefusesFails) {
  for (int let_through : {0, 1}) {
    SCOPED_TRACE(let_through == 0 ? "the listener refused" : "the wake-up refused");
    Server refused;
    {
      testing::ScopedEpollAddFailure failure(let_through);
      try {
        refused.Start("127.0.0.1", 0);
        ADD_FAILURE() << "started with a descriptor outside its epoll set";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("epoll_ctl"), std::string::npos) << e.what();
      }
      EXPECT_EQ(failure.refused(), 1);
    }
    Server next;
    EXPECT_GT(next.Start("127.0.0.1", 0), 0);
  }
}

TEST(HttpServerTest, ShutdownWaitsForTheRequestInFlight) {
  Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  server.Handle("/slow", [&](const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response{.body = "done"};
  });
  int port = server.Start("127.0.0.1", 0);
  std::string body;
  std::jthread request([&] { body = Client().Do(Context(), {.url = Url(port, "/slow")}).body; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> shut{false};
  std::jthread stopper([&] {
    server.Shutdown();
    shut = true;
  });
  // Shutdown cannot finish while the handler runs; release it.
  EXPECT_FALSE(shut.load());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  request.join();
  EXPECT_TRUE(shut.load());
  EXPECT_EQ(body, "done");
}

TEST(HttpServerTest, RefusedRequestsAreAnsweredAndTheirConnectionsClosed) {
  EchoServer echo(SmallLimits());
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      // Answered at once: the body is never sent.
      {"declared length over the limit",
       "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 2048\r\n\r\n", 413},
      {"chunked body past the limit", ChunkedPost("400\r\n" + std::string(1024, 'x') + "\r\n1\r\n"),
       413},
      {"chunk size not hex", ChunkedPost("zz\r\nx\r\n0\r\n\r\n"), 400},
      {"no line end after a chunk", ChunkedPost("1\r\nxyz\r\n0\r\n\r\n"), 400},
      {"head over the limit", Get("/", "X-Big: " + std::string(5000, 'b') + "\r\n"), 431},
      {"too many header fields",
       Get("/",
           [] {
             std::string h;
             for (int i = 0; i < 21; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
           }()),
       431},
      {"other transfer coding", "POST /e HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"other HTTP version", "GET / HTTP/3.0\r\n\r\n", 505},
      {"not HTTP", "hello\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(echo.port());
    ASSERT_TRUE(peer.Send(c.request));
    std::optional<Reply> r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_TRUE(r->Has("Connection: close")) << r->head;
    EXPECT_TRUE(peer.WaitForClose());
  }
}

TEST(HttpServerTest, BodiesOfEitherFramingAreDecodedOnOneKeptAliveConnection) {
  EchoServer echo(SmallLimits());
  struct Case {
    std::string name;
    std::string request;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"Content-Length", Post("/e", "hello"), "POST /e hello"},
      {"chunked, with an extension and trailers",
       ChunkedPost("5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: 1\r\n\r\n"),
       "POST /e hello world"},
      {"chunked to exactly the limit",
       ChunkedPost("200\r\n" + std::string(512, 'a') + "\r\n200\r\n" + std::string(512, 'b') +
                   "\r\n0\r\n\r\n"),
       "POST /e " + std::string(512, 'a') + std::string(512, 'b')},
      {"empty chunked body", ChunkedPost("0\r\n\r\n"), "POST /e "},
      {"Content-Length at the limit", Post("/e", std::string(1024, 'c')),
       "POST /e " + std::string(1024, 'c')},
  };
  Peer peer(echo.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.Send(c.request));
    std::optional<Reply> r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.echoed);
    EXPECT_FALSE(r->Has("Connection: close"));
  }
}

TEST(HttpServerTest, KeepAliveServesRequestsInTurnUpToItsLimit) {
  Server::Options options = SmallLimits();
  options.keep_alive_max_requests = 3;
  EchoServer echo(options);
  Peer peer(echo.port());
  // Two requests in one write; the second is HEAD.
  ASSERT_TRUE(peer.Send(Get("/a") + "HEAD /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::optional<Reply> a = peer.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "GET /a ");
  std::optional<Reply> b = peer.Read(/*head_only=*/true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_TRUE(b->Has("Content-Length: 8")) << b->head;
  ASSERT_TRUE(peer.Send(Get("/c")));
  std::optional<Reply> c = peer.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "GET /c ");  // a HEAD response carried no body before it
  EXPECT_TRUE(c->Has("Connection: close"));
  EXPECT_TRUE(peer.WaitForClose());

  for (std::string request :
       {std::string("GET /old HTTP/1.0\r\n\r\n"), Get("/x", "Connection: close\r\n")}) {
    Peer one(echo.port());
    ASSERT_TRUE(one.Send(request));
    std::optional<Reply> r = one.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->Has("Connection: close"));
    EXPECT_TRUE(one.WaitForClose());
  }
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWith100OrARefusal) {
  Server::Options options = SmallLimits();
  options.max_body_bytes = 4 << 20;
  EchoServer echo(options);
  std::string head = "POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n";
  {
    Peer peer(echo.port());
    ASSERT_TRUE(peer.Send(head + "Content-Length: 5\r\n\r\n"));
    std::optional<Reply> go = peer.Read();
    ASSERT_TRUE(go);
    EXPECT_EQ(go->status, 100);
    ASSERT_TRUE(peer.Send("hello"));
    std::optional<Reply> r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /e hello");
  }
  {
    Peer peer(echo.port());
    ASSERT_TRUE(peer.Send(head + "Content-Length: 5000000\r\n\r\n"));
    std::optional<Reply> r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(peer.WaitForClose());
  }
  // libcurl asks before it sends a large body.
  ClientResponse r = Client().Do(
      Context(),
      {.method = "POST", .url = Url(echo.port(), "/e"), .body = std::string(2 << 20, 'z')});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 8u + (2 << 20));
  EXPECT_EQ(r.Header("x-expect"), "100-continue");
}

// A body past the limit is not read on: the sender learns of the refusal,
// and of the closed connection, long before it has sent it all.
TEST(HttpServerTest, ChunkedBodyPastTheLimitIsNeitherHeldNorReadToTheEnd) {
  Server::Options options = SmallLimits();
  options.max_body_bytes = 64 << 10;
  EchoServer echo(options);
  // A small send buffer, so that what the kernel takes on the sender's side
  // hardly counts.
  Peer peer(echo.port(), 64 << 10);
  constexpr size_t kTotal = 8 << 20;
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  ASSERT_TRUE(peer.Send("POST /e HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  size_t sent = 0;
  bool refused = false, failed = false;
  while (sent < kTotal && !failed) {
    pollfd p{peer.fd(), static_cast<short>(refused ? POLLOUT : POLLIN | POLLOUT), 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1) << "stalled after " << sent << " bytes";
    if (!refused && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      std::optional<Reply> r = peer.Read();
      ASSERT_TRUE(r) << "closed without an answer after " << sent << " bytes";
      EXPECT_EQ(r->status, 413);
      EXPECT_NE(r->body.find("exceeds 65536 bytes"), std::string::npos) << r->body;
      EXPECT_LT(sent, kTotal);
      refused = true;
      continue;
    }
    size_t at = sent % chunk.size();
    ssize_t n =
        ::send(peer.fd(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) failed = true;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(failed) << "the whole body went out";
  EXPECT_LT(sent, kTotal);
}

// Probes keep being answered on the server's few handler threads while many
// more peers hold connections open without finishing a request.
TEST(HttpServerTest, ProbesAreAnsweredWhileSlowPeersHoldConnections) {
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickling peers" : "idle peers");
    Server server(
        Server::Options{.threads = 2, .request_timeout = 5min, .keep_alive_timeout = 5min});
    server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
    int port = server.Start("127.0.0.1", 0);
    std::vector<std::unique_ptr<Peer>> peers;
    // From eight addresses: more than one may hold.
    const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    for (int i = 0; i < 256; ++i) {
      peers.push_back(std::make_unique<Peer>(port, 0, addresses[i % 8].c_str()));
      if (trickle) {
        ASSERT_TRUE(peers.back()->Send("GET /healthz HTTP/1.1\r\n"));
      }
    }
    Client client;
    for (int round = 0; round < 8; ++round) {
      EXPECT_EQ(client.Do(Context(), {.url = Url(port, "/healthz")}).body, "ok");
      if (!trickle) continue;
      for (auto& p : peers) ASSERT_TRUE(p->Send("X-Line-" + std::to_string(round) + ": x\r\n"));
    }
    // All of them were still held while the probes were answered.
    for (auto& p : peers) EXPECT_TRUE(p->Open());
  }
}

TEST(HttpServerTest, SlowAndIdleConnectionsAreClosedAtTheirDeadlines) {
  EchoServer echo(Server::Options{.request_timeout = 300ms, .keep_alive_timeout = 300ms});
  struct Case {
    std::string name;
    std::string first;
    std::string trickle;  // sent again and again while the connection lasts
  };
  const std::vector<Case> cases = {
      {"head trickled a line at a time", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"body trickled a byte at a time", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "x"},
      {"chunked body trickled a chunk at a time",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"new connection that sends nothing", "", ""},
      {"kept-alive connection after a request", Get("/"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(echo.port());
    ASSERT_TRUE(peer.Send(c.first));
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!peer.closed() && std::chrono::steady_clock::now() < give_up) {
      if (!c.trickle.empty()) peer.Send(c.trickle);
      peer.Fill(20);
    }
    EXPECT_TRUE(peer.closed());
  }
}

TEST(HttpServerTest, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  Server::Options options = SmallLimits();
  options.max_connections = 3;
  EchoServer echo(options);
  Peer a(echo.port()), b(echo.port()), c(echo.port());
  for (Peer* p : {&a, &b, &c, &a}) {
    ASSERT_TRUE(p->Send(Get("/")));
    ASSERT_TRUE(p->Read());
  }
  // b has now been idle for longest.
  Peer d(echo.port());
  ASSERT_TRUE(d.Send(Get("/d")));
  std::optional<Reply> r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /d ");
  EXPECT_TRUE(b.WaitForClose());
  EXPECT_TRUE(a.Open());
  EXPECT_TRUE(c.Open());
  ASSERT_TRUE(a.Send(Get("/a")));
  EXPECT_TRUE(a.Read());
}

TEST(HttpServerTest, AtTheCapConnectionsInHandlersStayAndTheNewOneIsClosed) {
  Server server(Server::Options{.max_connections = 2});
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  server.Handle("/hold", [&](const Request&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response{.body = "held"};
  });
  int port = server.Start("127.0.0.1", 0);
  Peer a(port), b(port);
  ASSERT_TRUE(a.Send(Get("/hold")));
  ASSERT_TRUE(b.Send(Get("/hold")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered == 2; }));
  }
  Peer c(port);
  c.Send(Get("/hold"));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.closed());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (Peer* p : {&a, &b}) {
    std::optional<Reply> r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
}

// A client that opens connections as fast as it can, and holds them, takes
// the room of its own connections only: another peer's connection, idle
// when the flood begins, is served after it.
TEST(HttpServerTest, AGreedyPeerDisplacesOnlyItsOwnConnections) {
  Server::Options options = SmallLimits();
  options.max_connections = 4;
  options.max_connections_per_peer = 2;
  EchoServer echo(options);
  Peer other(echo.port(), 0, "127.0.0.1");
  std::vector<std::unique_ptr<Peer>> greedy;
  for (int i = 0; i < 6; ++i) greedy.push_back(std::make_unique<Peer>(echo.port(), 0, "127.0.0.2"));
  // Connections are taken in the order they came: once the last one is
  // answered, the server has seen them all.
  ASSERT_TRUE(greedy.back()->Send(Get("/last")));
  ASSERT_TRUE(greedy.back()->Read());

  ASSERT_TRUE(other.Send(Get("/other")));
  std::optional<Reply> r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /other ");
  // The greedy peer holds two: its four oldest made room for the rest.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(greedy[i]->WaitForClose()) << i;
  EXPECT_TRUE(greedy[4]->Open());
}

TEST(HttpServerTest, APeerAtItsCapWithEveryRequestInHandlersIsRefusedMore) {
  Server server(Server::Options{.max_connections_per_peer = 2});
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  server.Handle("/hold", [&](const Request&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response{.body = "held"};
  });
  server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
  int port = server.Start("127.0.0.1", 0);
  Peer a(port, 0, "127.0.0.2"), b(port, 0, "127.0.0.2");
  ASSERT_TRUE(a.Send(Get("/hold")));
  ASSERT_TRUE(b.Send(Get("/hold")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered == 2; }));
  }
  Peer c(port, 0, "127.0.0.2");
  c.Send(Get("/hold"));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.closed());
  // Another peer is served meanwhile.
  Peer probe(port, 0, "127.0.0.1");
  ASSERT_TRUE(probe.Send(Get("/healthz")));
  std::optional<Reply> ok = probe.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (Peer* p : {&a, &b}) {
    std::optional<Reply> r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
}

// A client at the probes' own address (behind one NAT, or on the node's
// address) that holds its cap of connections, idle or with partial
// requests, gives up its oldest to each new connection, so that the probes
// that share its address are answered.
TEST(HttpServerTest, AGreedyPeerAtTheProbesAddressLeavesThemRoom) {
  struct Case {
    std::string name;
    std::string sent;  // by each greedy connection
  };
  const std::vector<Case> cases = {
      {"idle connections", ""},
      {"partial heads", "GET /healthz HTTP/1.1\r\nHost: t\r\n"},
      {"partial bodies", "POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server::Options options = SmallLimits();
    options.max_connections_per_peer = 4;
    Server server(options);
    server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
    int port = server.Start("127.0.0.1", 0);
    std::vector<std::unique_ptr<Peer>> greedy;
    int answered = 0;
    for (int probe = 0; probe < 8; ++probe) {
      // The greedy client tops its connections up to its cap and more.
      for (int i = 0; i < 5; ++i) {
        greedy.push_back(std::make_unique<Peer>(port, 0, "127.0.0.1"));
        greedy.back()->Send(c.sent);
      }
      Peer p(port, 0, "127.0.0.1");
      p.Send(Get("/healthz"));
      std::optional<Reply> r = p.Read();
      if (r && r->body == "ok") ++answered;
    }
    EXPECT_EQ(answered, 8);
  }
}

// A shared body is framed as a body of the response's own: its length in
// the head, left out for HEAD and for a status that has none, and the next
// request on the connection read after it.
TEST(HttpServerTest, ASharedBodyIsFramedAsAnOwnBody) {
  Server server(SmallLimits());
  auto text = std::make_shared<const std::string>(std::string(100000, 's'));
  server.SetFallback([text](const Request& r) {
    int status = r.path == "/none" ? 204 : r.path == "/bad" ? 999 : 200;
    return Response{.status = status, .shared_body = text};
  });
  int port = server.Start("127.0.0.1", 0);
  struct Case {
    std::string name;
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "/", 200, *text},
      {"HEAD", "HEAD", "/", 200, ""},
      {"no content", "GET", "/none", 204, ""},
      {"status out of range", "GET", "/bad", 500, "internal server error"},
  };
  Peer peer(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::optional<Reply> r = peer.Read(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.method == "HEAD") EXPECT_TRUE(r->Has("Content-Length: 100000")) << r->head;
  }
  // Nothing beyond the answers came.
  ASSERT_TRUE(peer.Send(Get("/")));
  std::optional<Reply> last = peer.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body.size(), text->size());
  EXPECT_TRUE(peer.buffered().empty());
}

// Holds the requests of one path in their handler until released.
class HeldHandler {
 public:
  Response operator()(const Request& r) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Response{.body = "held " + std::to_string(r.body.size())};
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

TEST(HttpServerTest, BodiesPastTheBudgetInFlightAreRefusedWith503) {
  Server::Options options = SmallLimits();
  options.max_body_bytes_in_flight = 1000;
  options.max_body_bytes_in_flight_per_peer = 700;
  Server server(options);
  auto held = std::make_shared<HeldHandler>();
  server.Handle("/hold", [held](const Request& r) { return (*held)(r); });
  server.SetFallback(
      [](const Request& r) { return Response{.body = std::to_string(r.body.size())}; });
  int port = server.Start("127.0.0.1", 0);

  Peer first(port, 0, "127.0.0.2");
  ASSERT_TRUE(first.Send(Post("/hold", std::string(600, 'a'))));
  ASSERT_TRUE(held->WaitEntered(1));
  struct Case {
    std::string name;
    const char* from;
    std::string request;
    int status;
    std::string body;  // of the answer; of a refusal, the limit it names
  };
  const std::vector<Case> cases = {
      // Refused on its head: the body is never sent.
      {"declared length past the whole budget", "127.0.0.3",
       "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 503, "1000 bytes"},
      {"declared length past a peer's share", "127.0.0.3",
       "POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 701\r\n\r\n", 503, "700 bytes"},
      {"body that arrives past the budget", "127.0.0.3", Post("/e", std::string(600, 'b')), 503,
       "1000 bytes"},
      {"chunked body past the budget", "127.0.0.3",
       ChunkedPost("100\r\n" + std::string(256, 'x') + "\r\n100\r\n" + std::string(256, 'y') +
                   "\r\n"),
       503, "1000 bytes"},
      {"body past its peer's share", "127.0.0.2", Post("/e", std::string(200, 'c')), 503,
       "700 bytes"},
      {"within the budget", "127.0.0.3", Post("/e", std::string(390, 'c')), 200, "390"},
      {"within the share of the holding peer", "127.0.0.2", Post("/e", std::string(90, 'c')), 200,
       "90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(port, 0, c.from);
    ASSERT_TRUE(peer.Send(c.request));
    std::optional<Reply> r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 503) {
      EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  held->Release();
  std::optional<Reply> r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held 600");
  // Answered bodies leave the budget, and the peer's share.
  ASSERT_TRUE(first.Send(Post("/e", std::string(690, 'd'))));
  r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "690");
}

// Peers that declare long bodies and send them a byte at a time hold only
// what they sent, so that others' requests are served meanwhile, and they
// are refused once their bodies fall behind the slowest rate allowed.
TEST(HttpServerTest, ATrickledBodyHoldsWhatArrivedUntilItFallsBehind) {
  Server::Options options = SmallLimits();
  options.max_body_bytes_in_flight = 1000;
  options.min_body_bytes_per_second = 1000;
  options.body_rate_window = 100ms;
  EchoServer echo(options);
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Peer>(echo.port(), 0, "127.0.0.2"));
    ASSERT_TRUE(
        slow.back()->Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 900\r\n\r\nx"));
  }
  Peer fair(echo.port());
  ASSERT_TRUE(fair.Send(Post("/fair", std::string(900, 'f'))));
  std::optional<Reply> r = fair.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "POST /fair " + std::string(900, 'f'));

  for (auto& p : slow) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (p->buffered().empty() && !p->closed() && std::chrono::steady_clock::now() < give_up) {
      p->Send("x");
      p->Fill(10);
    }
    std::optional<Reply> refused = p->Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 408) << refused->body;
  }
}

TEST(HttpServerTest, ARequestNotAnsweredInTimeIsAnsweredWith503) {
  Server server(Server::Options{.threads = 1, .answer_timeout = 200ms});
  auto held = std::make_shared<HeldHandler>();
  server.Handle("/hold", [held](const Request& r) { return (*held)(r); });
  server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
  int port = server.Start("127.0.0.1", 0);
  // The second waits for the only handler thread, which the first holds.
  Peer running(port), waiting(port);
  ASSERT_TRUE(running.Send(Get("/hold")));
  ASSERT_TRUE(held->WaitEntered(1));
  ASSERT_TRUE(waiting.Send(Get("/hold")));
  for (Peer* p : {&running, &waiting}) {
    std::optional<Reply> r = p->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_TRUE(r->Has("Connection: close")) << r->head;
    EXPECT_TRUE(p->WaitForClose());
  }
  held->Release();
  // The handler thread is free again; the late request never reached it.
  Peer next(port);
  ASSERT_TRUE(next.Send(Get("/healthz")));
  std::optional<Reply> r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(held->entered(), 1);
}

// ---- TLS ----

class TlsServerTest : public ::testing::Test {
 protected:
  TlsServerTest() {
    testing::TestCert cert = ca_.Issue("server", {"localhost"}, {"127.0.0.1"}, {});
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
  }

  std::unique_ptr<Server> Start(Server::Options options) {
    options.tls = TlsFiles{dir_.str() + "/tls.crt", dir_.str() + "/tls.key"};
    auto server = std::make_unique<Server>(std::move(options));
    server->Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
    server->Start("127.0.0.1", 0);
    return server;
  }

  // Sends each of `writes` in a TLS record of its own on one connection and
  // reads until the server closes it; throws when the handshake fails.
  std::string Exchange(int port, const std::vector<std::string>& writes) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string& pem = ca_.ca().cert_pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = Connect(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    bool ok = SSL_connect(ssl) == 1;
    std::string got;
    if (ok) {
      for (const std::string& w : writes) SSL_write(ssl, w.data(), static_cast<int>(w.size()));
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    if (!ok) throw std::runtime_error("TLS handshake failed");
    return got;
  }

  // The common name of the certificate the server shows in a handshake;
  // throws when the handshake fails or takes longer than a test waits.
  std::string ServedName(int port) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = Connect(port);
    timeval wait{kWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string name;
    bool ok = SSL_connect(ssl) == 1;
    if (ok) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      X509_free(peer);
      name = cn;
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    if (!ok) throw std::runtime_error("TLS handshake failed");
    return name;
  }

  void Publish(const std::string& name) const {
    testing::TestCert cert = ca_.Issue(name, {"localhost"}, {"127.0.0.1"}, {});
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
  }

  // Certificate files a server must never read: each replaces tls.crt.
  struct BadFile {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  static std::vector<BadFile> BadFiles() {
    namespace fs = std::filesystem;
    return {
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"FIFO without a writer",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
        {"file over the size limit",
         [](const fs::path& p) {
           std::ofstream(p.string()) << "-----BEGIN CERTIFICATE-----\n";
           fs::resize_file(p, 2 << 20);  // sparse: costs no disk
         },
         "larger than the limit of 1048576 bytes"},
    };
  }
  void Replace(const BadFile& bad) const {
    std::filesystem::path crt = dir_.path() / "tls.crt";
    std::filesystem::remove_all(crt);
    bad.make(crt);
  }
  // Lets a server that opened the FIFO for reading, and waits there for a
  // writer, go on; nothing happens when nobody reads it.
  void Unblock() const {
    std::filesystem::path crt = dir_.path() / "tls.crt";
    int fd = ::open(crt.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }

  testing::TestCA ca_;
  testing::TempDir dir_{"http-tls-test"};
};

TEST_F(TlsServerTest, CertificateFilesThatAreNotSmallRegularFilesAreRefusedAtStart) {
  for (const BadFile& bad : BadFiles()) {
    SCOPED_TRACE(bad.name);
    std::filesystem::remove_all(dir_.path() / "tls.crt");
    Publish("server");
    Replace(bad);
    Server server(
        Server::Options{.tls = TlsFiles{dir_.str() + "/tls.crt", dir_.str() + "/tls.key"}});
    try {
      server.Start("127.0.0.1", 0);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      std::string text = e.what();
      EXPECT_NE(text.find("tls.crt"), std::string::npos) << text;
      EXPECT_NE(text.find(bad.reason), std::string::npos) << text;
    }
    Unblock();
  }
}

// A rotation to a file that must not be read keeps the loaded pair in
// service, and never holds a handshake or the shut-down.
TEST_F(TlsServerTest, ARotationToAFileThatIsNotASmallRegularFileKeepsTheServedPair) {
  testing::LogCapture logs;
  Publish("server");
  Server server(
      Server::Options{.tls = TlsFiles{dir_.str() + "/tls.crt", dir_.str() + "/tls.key", 10ms}});
  int port = server.Start("127.0.0.1", 0);
  EXPECT_EQ(ServedName(port), "server");
  auto warned = [&](const std::string& reason) {
    for (int i = 0; i < kWaitMs; ++i) {
      for (const auto& e : logs.Entries()) {
        if (e.value("msg", "") ==
                "failed to reload serving certificate, keeping the previous one" &&
            e.value("error", "").find(reason) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  for (const BadFile& bad : BadFiles()) {
    SCOPED_TRACE(bad.name);
    logs.Clear();
    Replace(bad);
    EXPECT_TRUE(warned(bad.reason));
    std::string name;
    EXPECT_NO_THROW(name = ServedName(port));
    EXPECT_EQ(name, "server");
    Unblock();
  }
  // A good pair after them is served.
  std::filesystem::remove_all(dir_.path() / "tls.crt");
  Publish("server-2");
  std::string name;
  for (int i = 0; i < kWaitMs && name != "server-2"; ++i) {
    name = ServedName(port);
    if (name != "server-2") std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(name, "server-2");
  server.Shutdown();
}

TEST_F(TlsServerTest, AnswersWhilePeersStallTheirHandshakes) {
  std::unique_ptr<Server> server = Start({.request_timeout = 5min});
  std::vector<std::unique_ptr<Peer>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<Peer>(server->port()));
    // Half send the start of a handshake record, half nothing.
    if (i % 2 == 0) {
      ASSERT_TRUE(stalled.back()->Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    }
  }
  // Two requests in two records on one connection.
  std::string got =
      Exchange(server->port(), {Get("/healthz"), Get("/healthz", "Connection: close\r\n")});
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK", 1), std::string::npos) << got;
  for (auto& p : stalled) EXPECT_TRUE(p->Open());
}

TEST_F(TlsServerTest, AStalledHandshakeEndsWithTheRequestDeadline) {
  std::unique_ptr<Server> server = Start({.request_timeout = 300ms, .keep_alive_timeout = 5min});
  Peer silent(server->port()), partial(server->port());
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  EXPECT_TRUE(silent.WaitForClose());
  EXPECT_TRUE(partial.WaitForClose());
  EXPECT_NE(Exchange(server->port(), {Get("/healthz", "Connection: close\r\n")}).find("\r\n\r\nok"),
            std::string::npos);
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  Server server;
  server.SetFallback([](const Request& r) {
    return Response{.body = r.method + " " + r.Header("x-token") + " " + r.body};
  });
  int port = server.Start("127.0.0.1", 0);
  Client client;
  ClientResponse put = client.Do(
      Context(),
      {.method = "PUT", .url = Url(port, "/t"), .headers = {{"X-Token", "s"}}, .body = "b"});
  EXPECT_EQ(put.body, "PUT s b");
  EXPECT_EQ(client.Do(Context(), {.url = Url(port, "/t"), .headers = {{"X-Token", "s"}}}).body,
            "GET s ");
  // A body over the server's limit is refused unread.
  Server small(Server::Options{.max_body_bytes = 1024});
  small.SetFallback([](const Request&) { return Response{}; });
  int small_port = small.Start("127.0.0.1", 0);
  EXPECT_EQ(
      client
          .Do(Context(),
              {.method = "POST", .url = Url(small_port, "/t"), .body = std::string(2048, 'x')})
          .status,
      413);
}

// A one-connection-at-a-time HTTP peer that counts the connections it
// accepts and echoes each request's query.
class CountingPeer {
 public:
  CountingPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CountingPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  bool Ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }
  void Serve() {
    while (!stop_) {
      if (!Ready(fd_)) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++accepted_;
      std::string buffer;
      while (!stop_) {
        if (!Ready(conn)) continue;
        char chunk[4096];
        ssize_t n = read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
          buffer.erase(0, end + 4);
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (write(conn, reply.data(), reply.size()) < 0) break;
        }
      }
      close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(HttpClientTest, KeptConnectionsServeLaterCalls) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    CountingPeer peer;
    Client client(Client::Options{.keep_connections = keep});
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(client.Do(Context(), {.url = Url(peer.port(), "/m")}).body, "ok");
    }
    EXPECT_EQ(peer.accepted(), keep ? 1 : 5);
  }
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  testing::SilentListener silent;
  Server server;
  server.Handle("/big", [](const Request&) { return Response{.body = std::string(4096, 'x')}; });
  int port = server.Start("127.0.0.1", 0);

  EXPECT_THROW(Client().Do(Context(), {.url = Url(testing::ClosedLoopbackPort(), "/")}), Error);

  Client limited(Client::Options{.max_body_bytes = 1024});
  try {
    limited.Do(Context(), {.url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/big"});
    FAIL();
  } catch (const Error& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("exceeds 1024 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }

  // A silent peer: the call ends with its Context, cancelled while the call
  // waits for the answer.
  auto ctx = WithCancel(Context());
  std::jthread canceller([&] {
    EXPECT_TRUE(silent.WaitForRequest());
    ctx.Cancel();
  });
  EXPECT_THROW(Client().Do(ctx, {.url = Url(silent.port(), "/")}), CanceledError);
  auto short_ctx = WithTimeout(Context(), 50ms);
  EXPECT_THROW(Client().Do(short_ctx, {.url = Url(silent.port(), "/")}), CanceledError);
}

TEST(HttpClientTest, RedactURLDropsUserInformation) {
  EXPECT_EQ(RedactURL("http://u:p@h:1/x?y=@"), "http://h:1/x?y=@");
  EXPECT_EQ(RedactURL("http://h/x@y"), "http://h/x@y");
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

}  // namespace
}  // namespace sentrel::platform::http
