// The front over real gRPC on loopback: calls pass whole both ways and
// name their client, and a header block without end closes its connection.
#include "platform/grpcserver/http2_front.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "testing/log_capture.h"
#include "testing/process.h"

namespace sentrel::platform::grpcserver {
namespace {

using namespace std::chrono_literals;

// Answers each call with its request followed by the client's address.
class Echo final : public grpc::CallbackGenericService {
 public:
  const Http2Front* front = nullptr;

 private:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(std::string peer) : peer_(std::move(peer)) { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
          return;
        }
        std::vector<grpc::Slice> slices;
        (void)in_.Dump(&slices);
        slices.emplace_back("|" + peer_);
        out_ = grpc::ByteBuffer(slices.data(), slices.size());
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      std::string peer_;
      grpc::ByteBuffer in_, out_;
    };
    return new Reactor(front->ClientOf(ctx->peer()));
  }
};

class Http2FrontTest : public ::testing::Test {
 protected:
  virtual Http2Front::Options FrontOptions() const { return {}; }
  void SetUp() override {
    front_ = std::make_unique<Http2Front>("127.0.0.1", 0, FrontOptions());
    echo_.front = front_.get();
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&echo_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    front_->Start(server_.get());
    channel_ = grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    front_->StopAccepting();
    server_->Shutdown(std::chrono::system_clock::now());
    front_->Shutdown();
    server_->Wait();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(front_->port()); }

  // The echo of `body`, split into the body and the peer.
  std::pair<std::string, std::string> Call(const std::string& body) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Slice slice(body.data(), body.size());
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/echo.Echo/Call", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    EXPECT_TRUE(st.ok()) << st.error_message();
    grpc::Slice all;
    if (!st.ok() || !resp.DumpToSingleSlice(&all).ok()) return {};
    std::string text(reinterpret_cast<const char*>(all.begin()), all.size());
    size_t bar = text.rfind('|');
    return {text.substr(0, bar), text.substr(bar + 1)};
  }

  Echo echo_;
  std::unique_ptr<Http2Front> front_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Http2FrontTest, CallsPassWholeAndNameTheirClient) {
  // Within the first flow-control window; the agent's end-to-end test sends
  // one of many windows.
  std::string large(60 << 10, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  std::vector<std::future<std::pair<std::string, std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return Call(i % 2 ? large : "hi"); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto [body, peer] = calls[i].get();
    EXPECT_EQ(body, i % 2 ? large : "hi");
    EXPECT_TRUE(peer.starts_with("ipv4:127.0.0.1:")) << peer;
  }
}

TEST_F(Http2FrontTest, AHeaderBlockWithoutEndClosesItsConnection) {
  for (const char* kind : {"continuation", "literal"}) {
    testing::Process p({.args = {"/usr/bin/python3", SENTREL_H2ABUSE, kind, "127.0.0.1",
                                 std::to_string(front_->port()), "64"}});
    ASSERT_EQ(p.Wait(120s), 0);
    EXPECT_EQ(p.StdoutLines(), std::vector<std::string>{"closed"}) << kind;
  }
  EXPECT_EQ(Call("still").first, "still");
}

// A connection from `from` (a loopback address) that has sent an HTTP/2
// preface; whether the front still holds it after a moment.
struct RawClient {
  int fd = -1;
  RawClient(const std::string& from, int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{.sin_family = AF_INET};
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string hello =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  ~RawClient() { close(fd); }
  void Send(const std::string& bytes) const {
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The frames the server sends until it closes, or, with `until_type`, up
  // to the first of that type; as (type, payload).
  std::vector<std::pair<uint8_t, std::string>> Frames(int until_type = -1) const {
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::pair<uint8_t, std::string>> frames;
    std::string in;
    char buf[4096];
    for (;;) {
      while (in.size() >= 9) {
        const size_t length = size_t{static_cast<uint8_t>(in[0])} << 16 |
                              size_t{static_cast<uint8_t>(in[1])} << 8 |
                              static_cast<uint8_t>(in[2]);
        if (in.size() < 9 + length) break;
        frames.emplace_back(static_cast<uint8_t>(in[3]), in.substr(9, length));
        in.erase(0, 9 + length);
        if (frames.back().first == until_type) return frames;
      }
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return frames;
      in.append(buf, static_cast<size_t>(got));
    }
  }
  // Whether the connection is open 300 ms on: what gRPC sends may arrive,
  // an end may not.
  bool Open() const {
    timeval tv{.tv_sec = 0, .tv_usec = 300'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got > 0) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
};

class Http2FrontCapsTest : public Http2FrontTest {
 protected:
  Http2Front::Options FrontOptions() const override {
    return {.max_connections = 4, .max_connections_per_peer = 2};
  }
};

TEST_F(Http2FrontCapsTest, ConnectionsPastTheCapsAreClosedAndTheOpenOnesKept) {
  EXPECT_EQ(front_->max_connections(), 4u);
  EXPECT_EQ(front_->max_connections_per_peer(), 2u);
  const int port = front_->port();
  RawClient a1("127.0.0.2", port), a2("127.0.0.2", port);
  EXPECT_TRUE(a1.Open());
  EXPECT_TRUE(a2.Open());
  // Past its address's share; another address is admitted.
  RawClient a3("127.0.0.2", port);
  EXPECT_FALSE(a3.Open());
  RawClient b1("127.0.0.3", port);
  EXPECT_TRUE(b1.Open());
  // One left of the cap: the channel's, which is served.
  EXPECT_EQ(Call("within").first, "within");
  RawClient c1("127.0.0.4", port);
  EXPECT_FALSE(c1.Open());
  EXPECT_TRUE(a1.Open());
  EXPECT_TRUE(b1.Open());
}

// A soft limit too low for a port's cap shrinks the cap and says so; one the
// cap fits draws no warning, so that an agent whose ports all fit stays
// quiet.
TEST(Http2FrontLimitTest, ALimitThatCutsTheCapIsWarnedOfAndOneThatFitsIsNot) {
  struct SoftLimit {
    rlimit saved{};
    explicit SoftLimit(rlim_t soft) {
      getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      low.rlim_cur = soft;
      setrlimit(RLIMIT_NOFILE, &low);
    }
    ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  } limit(1024);
  testing::LogCapture logs;
  const std::string msg = "open-file limit is low: the port admits fewer connections";
  {
    Http2Front cut("127.0.0.1", 0, {.max_connections = 4096, .max_connections_per_peer = 1024});
    EXPECT_EQ(cut.max_connections(), 1024u / 4 / 3);
    EXPECT_EQ(logs.Count(msg), 1) << logs.Text();
  }
  logs.Clear();
  {
    Http2Front fits("127.0.0.1", 0, {.max_connections = 64, .max_connections_per_peer = 16});
    EXPECT_EQ(fits.max_connections(), 64u);
  }
  EXPECT_EQ(logs.Count(msg), 0) << logs.Text();
}

namespace streams {

constexpr uint8_t kHeaders = 1, kSettings = 4, kGoAway = 7;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = "") {
  std::string f = {static_cast<char>(payload.size() >> 16),
                   static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size()),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f + payload;
}
// `n` streams from `first` on, each a call of /echo.Echo/Call ended at once.
std::string Opens(uint32_t first, int n) {
  // :method POST, :scheme http, :path and :authority (literals), te: trailers.
  const std::string block = std::string("\x83\x86\x04\x0f/echo.Echo/Call\x01\x01x") +
                            std::string("\x00\x02te\x08trailers", 13);
  std::string out;
  for (int i = 0; i < n; ++i)
    out += Frame(kHeaders, 0x5, first + 2 * static_cast<uint32_t>(i), block);
  return out;
}
const std::string kAck = Frame(kSettings, 0x1, 0);

uint32_t Word(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i) w = w << 8 | static_cast<uint8_t>(s[at + i]);
  return w;
}

}  // namespace streams

class Http2FrontStreamsTest : public Http2FrontTest {
 protected:
  Http2Front::Options FrontOptions() const override {
    return {.max_streams_before_ack = 4,
            .max_streams_before_ack_per_peer = 6,
            // Long enough for the test: the streams of a closed connection
            // stay counted throughout.
            .streams_held_after_close = std::chrono::hours(1)};
  }
};

TEST_F(Http2FrontStreamsTest, StreamsPastTheLimitBeforeAcknowledgementEndTheConnectionWithGoAway) {
  testing::LogCapture logs;
  RawClient c("127.0.0.2", front_->port());
  c.Send(streams::Opens(1, 5));
  auto frames = c.Frames();
  ASSERT_FALSE(frames.empty());
  // Whatever whole frames gRPC had written, then GOAWAY: ENHANCE_YOUR_CALM,
  // no stream taken past the fourth; then the close.
  EXPECT_EQ(frames.back().first, streams::kGoAway);
  ASSERT_EQ(frames.back().second.size(), 8u);
  EXPECT_EQ(streams::Word(frames.back().second, 0), 7u);
  EXPECT_EQ(streams::Word(frames.back().second, 4), 0xbu);
  EXPECT_EQ(logs.Count("gRPC port closed a connection that opened too many streams before "
                       "acknowledging its settings"),
            1)
      << logs.Text();
  EXPECT_EQ(Call("after").first, "after");
}

TEST_F(Http2FrontStreamsTest, AnAddressIsHeldToItsShareAcrossItsConnectionsClosedOrNot) {
  const int port = front_->port();
  {
    RawClient a1("127.0.0.3", port);
    a1.Send(streams::Opens(1, 3));
    EXPECT_TRUE(a1.Open());
    RawClient a2("127.0.0.3", port);
    a2.Send(streams::Opens(1, 3));
    EXPECT_TRUE(a2.Open());
    // Past the address's six; another address has its own.
    RawClient a3("127.0.0.3", port);
    a3.Send(streams::Opens(1, 1));
    EXPECT_EQ(a3.Frames().back().first, streams::kGoAway);
    RawClient b1("127.0.0.4", port);
    b1.Send(streams::Opens(1, 4));
    EXPECT_TRUE(b1.Open());
  }
  // Closed, the connections' streams still count: gRPC may still hold them.
  RawClient a4("127.0.0.3", port);
  a4.Send(streams::Opens(1, 1));
  EXPECT_EQ(a4.Frames().back().first, streams::kGoAway);
}

TEST_F(Http2FrontStreamsTest, OnceAcknowledgedTheClientIsHeldToGrpcsLimitAlone) {
  for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
    RawClient c(from, front_->port());
    if (std::string(from) == "127.0.0.6") c.Send(streams::Opens(1, 4));  // acknowledges late
    // The server's SETTINGS, then the acknowledgement.
    ASSERT_EQ(c.Frames(streams::kSettings).back().first, streams::kSettings);
    c.Send(streams::kAck + streams::Opens(11, 40));
    EXPECT_TRUE(c.Open()) << from;
  }
}

TEST_F(Http2FrontStreamsTest, GrpcClientsOpenNoStreamBeforeTheirAcknowledgement) {
  testing::LogCapture logs;
  // Calls started at once on channels that have yet to connect: each
  // channel waits for the server's SETTINGS and acknowledges them first.
  std::vector<std::future<std::pair<std::string, std::string>>> calls;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("channel-number", i);  // a channel, and a connection, of its own
    channels.push_back(
        grpc::CreateCustomChannel(Address(), grpc::InsecureChannelCredentials(), args));
  }
  for (int i = 0; i < 64; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      grpc::GenericStub stub(channels[static_cast<size_t>(i % 4)]);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      grpc::Slice slice("x", 1);
      grpc::ByteBuffer req(&slice, 1), resp;
      std::promise<grpc::Status> done;
      stub.UnaryCall(&ctx, "/echo.Echo/Call", grpc::StubOptions(), &req, &resp,
                     [&](grpc::Status st) { done.set_value(st); });
      grpc::Status st = done.get_future().get();
      return std::pair<std::string, std::string>{st.error_message(), st.ok() ? "ok" : "failed"};
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get().second, "ok");
  EXPECT_EQ(logs.Count("gRPC port closed a connection that opened too many streams before "
                       "acknowledging its settings"),
            0)
      << logs.Text();
}

}  // namespace
}  // namespace sentrel::platform::grpcserver
