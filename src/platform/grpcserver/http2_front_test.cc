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

}  // namespace
}  // namespace sentrel::platform::grpcserver
