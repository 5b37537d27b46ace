// The otlp receiver in a running collector, over real gRPC and HTTP: the
// memory it counts requests at, content codings and types, signals without a
// pipeline, and what the OpenTelemetry JS SDK sends (byte-exact captures in
// testdata/otlp_js, and the SDK itself when its packages are installed).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/client.h"
#include "platform/otelcol/collector.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/free_port.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;
namespace {

namespace ms = ::opentelemetry::proto::collector::metrics::v1;
namespace ls = ::opentelemetry::proto::collector::logs::v1;

// Compresses in a single call, so the whole input and an output buffer of sufficient size are both
// in memory. The caller gets a complete gzip member with header and trailer, which tests can send
// as is or cut short to damage it.
std::string GzipBody(std::string_view data) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own zlib wrapper, which is what Content-Encoding: gzip needs.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The bound is asked for only after deflateInit2, so that it takes the chosen wrapper and level
  // into account. With that much room one Z_FINISH call reaches Z_STREAM_END, and no loop is
  // needed.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without the trim, the unused zero bytes would follow
  // the gzip trailer in the request body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Opens in binary mode, since the captures it loads must reach the receiver byte for byte. A file
// that cannot be opened fails the test without ending it, and the result is then an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `points` empty gauge points: two bytes each on the wire, a hundred and
// more once decoded.
std::string EmptyPoints(int points, const std::string& name = "m") {
  // MetricsData and the export request both carry resource_metrics as field 1, so these bytes are
  // a valid Export request body too. An empty point is a tag byte and a zero length: 100000 points
  // make 200,000 bytes plus a few of framing.
  otlp_metrics::MetricsData d;
  auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name(name);
  auto* g = m->mutable_gauge();
  for (int i = 0; i < points; ++i) g->add_data_points();
  return d.SerializeAsString();
}

// The same, in OTLP's JSON encoding.
std::string JsonPoints(int points, const std::string& name) {
  // For 3 points the list is {},{},{} with no trailing comma. The name is pasted in unescaped, so
  // it must not hold quotes or backslashes. The doubled braces in the format are literal ones.
  std::string dps;
  for (int i = 0; i < points; ++i) dps += i ? ",{}" : "{}";
  return fmt::format(
      R"({{"resourceMetrics":[{{"scopeMetrics":[{{"metrics":[{{"name":"{}","gauge":{{"dataPoints":[{}]}}}}]}}]}}]}})",
      name, dps);
}

// One metric with a string attribute of `bytes` bytes: about as large
// decoded as on the wire.
std::string LargeString(size_t bytes) {
  // The counterpart of EmptyPoints: it tests limits on the bytes received, where EmptyPoints tests
  // limits on the decoded size.
  otlp_metrics::MetricsData d;
  auto* m = d.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("large");
  auto* kv = m->mutable_gauge()->add_data_points()->add_attributes();
  kv->set_key("k");
  kv->mutable_value()->set_string_value(std::string(bytes, 'x'));
  return d.SerializeAsString();
}

// Each test calls Run with a configuration, sends requests from its own thread while the collector
// runs on thread_, and leaves the shutdown to TearDown. Ports, directory and context belong to the
// fixture object, so every test gets its own.
class OtlpReceiverTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test body early, so the collector thread is joined in
  // that case too.
  void TearDown() override { Stop(); }

  // Runs a collector of `yaml` until Stop; every port is bound on return.
  void Run(const std::string& yaml) {
    // Waits on a promise that is kept in one of two ways: by the collector's callback once it has
    // started, or by the thread itself if the collector ends or throws before that. So a bad
    // configuration shows up as a failed assertion and not as a hang.
    CollectorSettings s;
    s.factories =
        MakeFactorySet({OtlpReceiverFactory(), MemoryLimiterProcessorFactory(),
                        BatchProcessorFactory(), OtlpGrpcExporterFactory(), NopExporterFactory()});
    s.config.uris = {"file:" + dir_.Write("config.yaml", yaml).string()};
    collector_ = std::make_unique<Collector>(std::move(s));
    std::promise<void> started;
    thread_ = std::jthread([this, &started] {
      // Only the collector thread touches this flag, so it needs no lock. It also keeps the thread
      // away from the promise after start-up, when this function has returned and the promise is
      // gone.
      bool told = false;
      try {
        collector_->Run(ctx_, [&] {
          told = true;
          started.set_value();
        });
      } catch (...) {
        error_ = std::current_exception();
      }
      // Setting a promise twice throws std::future_error, so this must be skipped when the
      // callback has already done it.
      if (!told) started.set_value();
    });
    started.get_future().wait();
    // error_ is written before the promise is kept, so reading it after the wait is ordered
    // without a lock. A fatal failure here returns from Run only; the test body goes on.
    ASSERT_FALSE(error_);
  }
  void Stop() {
    // The cancel must come before the join, because the collector runs until its context ends.
    // error_ is looked at after the join, so an exception thrown late, during the run or the
    // shutdown, fails the test as well.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(error_);
  }

  // The receiver's protocols on fresh ports, the pipelines as given.
  std::string Config(const std::string& receiver_extra, const std::string& rest) {
    // The extra text lands inside the braces of both protocols, so it has to start with a comma,
    // as in ", max_recv_msg_size_mib: 1". The rest is an argument and not a format string: its
    // braces stay single unless the caller runs it through fmt::format first.
    return fmt::format(R"(
receivers:
  otlp:
    protocols:
      grpc: {{endpoint: "127.0.0.1:{}"{}}}
      http: {{endpoint: "127.0.0.1:{}"{}}}
{})",
                       grpc_port_, receiver_extra, http_port_, receiver_extra, rest);
  }

  // A generic stub sends raw bytes to any method name, so tests can call services that are not
  // registered and reuse the bodies they post over HTTP. The response message is dropped; only the
  // status counts.
  grpc::Status SendGrpc(const std::string& method, const std::string& body) {
    auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_port_),
                                       grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    // Bounds the wait below: a call the server never answers ends with DEADLINE_EXCEEDED after 20
    // seconds instead of blocking the test for good.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    grpc::Slice slice(body.data(), body.size());
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    // The call is asynchronous and works on the locals above by address. Blocking on the future
    // before returning keeps the context, buffers and promise alive until the callback has run.
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  }
  // The path becomes /opentelemetry.proto.collector.metrics.v1.MetricsService/Export, taken from
  // the generated service so that it follows the proto package.
  grpc::Status SendMetrics(const std::string& body) {
    return SendGrpc(fmt::format("/{}/Export", ms::MetricsService::service_full_name()), body);
  }

  // Headers passed in replace the default list and are not added to it, so a caller that gives its
  // own must include Content-Type.
  int Post(const std::string& path, const std::string& body,
           std::vector<std::pair<std::string, std::string>> headers = {
               {"Content-Type", "application/x-protobuf"}}) {
    return Exchange(path, body, std::move(headers)).status;
  }
  http::ClientResponse Exchange(const std::string& path, const std::string& body,
                                std::vector<std::pair<std::string, std::string>> headers) {
    http::Client::Options opts;
    // A proxy set in the environment of the machine running the tests could otherwise be handed
    // these loopback requests.
    opts.proxy_from_environment = false;
    http::Client client(opts);
    return client.Do(
        Context::Background(),
        {"POST", fmt::format("http://127.0.0.1:{}{}", http_port_, path), std::move(headers), body});
  }

  testing::TempDir dir_{"otlp-receiver-test"};
  // Both ports are picked when the fixture is built, before anything listens on them, because
  // Config has to write them into the YAML that Run reads.
  int grpc_port_ = testing::FreePort();
  int http_port_ = testing::FreePort();
  std::unique_ptr<Collector> collector_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::exception_ptr error_;
  // Declared last so that it is destroyed first: a jthread joins in its destructor, and its
  // function uses collector_, ctx_ and error_, which must outlive it.
  std::jthread thread_;
};

// Passed to Config as an argument and never as a format string, hence the single braces. The limit
// of 4 MiB is what the sizes in the tests using it are chosen against.
constexpr char kLimiterToNop[] = R"(
processors:
  memory_limiter: {check_interval: 1s, limit_mib: 4}
exporters:
  nop: {}
service:
  pipelines:
    metrics: {receivers: [otlp], processors: [memory_limiter], exporters: [nop]}
)";

// 100000 points at a hundred bytes or more each come to at least 10 MB decoded, against a limit of
// 4,194,304 bytes. The two protocols differ in the answer: gRPC says UNAVAILABLE, HTTP says 413.
TEST_F(OtlpReceiverTest, RefusesARequestWhoseDecodedSizePassesTheLimit) {
  Run(Config("", kLimiterToNop));
  // About 200 KB on the wire, well over the 4 MiB limit decoded: refused
  // before it is decoded; over HTTP as too large, since it could never fit.
  std::string large = EmptyPoints(100000);
  // Keeps the premise honest: the request must be small on the wire, so that only its decoded size
  // can be the reason for the refusal.
  ASSERT_LT(large.size(), 256u << 10);
  grpc::Status st = SendMetrics(large);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(Post("/v1/metrics", large), 413);
  // A quarter of the limit decoded fits, again and again: what was
  // delivered is given back.
  std::string fits = EmptyPoints(8000);
  // Twelve deliveries of about a quarter of the limit add up to some three times the limit. If the
  // memory of a delivered request stayed counted, one of the later rounds would be refused.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(SendMetrics(fits).ok()) << i;
    EXPECT_EQ(Post("/v1/metrics", fits), 200) << i;
  }
}

TEST_F(OtlpReceiverTest, AnEndpointAnotherCollectorHoldsEndsStartUp) {
  // gRPC servers share a port by default: a second collector of the same
  // user on the same endpoint must find it in use, not split its senders.
  const std::string grpc_only = fmt::format(R"(
receivers:
  otlp:
    protocols:
      grpc: {{endpoint: "127.0.0.1:{}"}}
exporters:
  nop: {{}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [nop]}}
)",
                                            grpc_port_);
  // The first collector must be listening before the second tries; Run returns only after
  // start-up, which gives that order.
  Run(grpc_only);
  CollectorSettings s;
  s.factories = MakeFactorySet({OtlpReceiverFactory(), NopExporterFactory()});
  // A file name of its own, because Run has already written config.yaml into the same directory.
  s.config.uris = {"file:" + dir_.Write("second.yaml", grpc_only).string()};
  Collector second(std::move(s));
  // Derived from the fixture's context, but separate, so that the callback below can end the
  // second collector without stopping the first.
  auto second_ctx = WithCancel(ctx_);
  try {
    // Runs on the test's own thread and is expected to throw. Should the collector start after
    // all, the callback records the failure and cancels, so that Run returns instead of blocking
    // the test.
    second.Run(second_ctx, [&] {
      ADD_FAILURE() << "a second collector started on the same endpoint";
      second_ctx.Cancel();
    });
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr(fmt::format("cannot listen on 127.0.0.1:{}", grpc_port_)));
  }
}

TEST_F(OtlpReceiverTest, BatchedDataCountsAtItsDecodedSize) {
  Run(Config("", R"(
processors:
  memory_limiter: {check_interval: 1s, limit_mib: 4}
  batch: {timeout: 1h, send_batch_size: 100000000}
exporters:
  nop: {}
service:
  pipelines:
    metrics: {receivers: [otlp], processors: [memory_limiter, batch], exporters: [nop]}
)"));
  // Each about 40 KB on the wire and over a third of the limit decoded: the
  // batch holds the first two, and the third does not fit beside them.
  std::string third = EmptyPoints(12000);
  // With a timeout of an hour and a batch size of 100 million, nothing leaves the batch during the
  // test, so both accepted requests stay counted: one sent over gRPC and one over HTTP draw on the
  // same limit.
  EXPECT_TRUE(SendMetrics(third).ok());
  EXPECT_EQ(Post("/v1/metrics", third), 200);
  EXPECT_EQ(SendMetrics(third).error_code(), grpc::StatusCode::UNAVAILABLE);
  // 503 and not 413: this request would fit an empty limiter, as the first two showed, so a retry
  // can succeed later. 413 is for data that exceeds the limit by itself.
  EXPECT_EQ(Post("/v1/metrics", third), 503);
  // Small data still fits.
  EXPECT_TRUE(SendMetrics(EmptyPoints(10)).ok());
}

TEST_F(OtlpReceiverTest, HttpTakesGzipBodiesAndMediaTypeParameters) {
  testing::FakeOtlpServer fake;
  Run(Config(", max_recv_msg_size_mib: 1", fmt::format(R"(
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                                       fake.address())));
  // 8 MiB of zeros shrinks to a few kilobytes, far below the 1 MiB message limit. It can be
  // refused with 413 only if the limit is applied to the bytes as they are inflated.
  std::string bomb = GzipBody(std::string(8 << 20, '\0'));
  // The corrupt case drops the last 4 bytes of this. A gzip trailer is a 4-byte checksum and a
  // 4-byte length, so the compressed data is whole and only the length is missing: a decoder that
  // stops at the end of the data would not notice.
  std::string gzipped = GzipBody(EmptyPoints(1, "corrupt"));
  struct HttpCase {
    const char* name;
    std::string content_type, content_encoding, body;
    int status;
  } cases[] = {
      {"gzip", "application/x-protobuf", "gzip", GzipBody(EmptyPoints(3, "gzip")), 200},
      {"parameters and upper case", "Application/X-Protobuf; charset=utf-8", "GZIP",
       GzipBody(EmptyPoints(3, "upper")), 200},
      {"identity", "application/x-protobuf", "identity", EmptyPoints(3, "identity"), 200},
      {"plain", "application/x-protobuf;charset=binary", "", EmptyPoints(3, "plain"), 200},
      {"gzip bomb", "application/x-protobuf", "gzip", bomb, 413},
      {"corrupt gzip", "application/x-protobuf", "gzip", gzipped.substr(0, gzipped.size() - 4),
       400},
      {"gzip of no protobuf", "application/x-protobuf", "gzip", GzipBody("\xff\xff"), 400},
      {"other coding", "application/x-protobuf", "br", "x", 415},
      {"json", "application/json", "", JsonPoints(3, "json"), 200},
      {"json gzip", "application/json; charset=utf-8", "gzip", GzipBody(JsonPoints(3, "json-gzip")),
       200},
      {"malformed json", "application/json", "", R"({"resourceMetrics":[)", 400},
      {"other media type", "text/plain", "", EmptyPoints(3, "text"), 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", c.content_type}};
    // An empty coding in the table means that no Content-Encoding header is sent at all, which is
    // a different case from sending "identity".
    if (!c.content_encoding.empty()) headers.emplace_back("Content-Encoding", c.content_encoding);
    EXPECT_EQ(Post("/v1/metrics", c.body, headers), c.status);
  }
  // Six of the cases are answered 200 and each carries 3 points, so 18 items must reach the fake
  // server.
  ASSERT_TRUE(fake.WaitForItems(WithTimeout(Context::Background(), std::chrono::seconds(20)), 18));
  std::set<std::string> names;
  for (const auto& r : fake.Requests()) {
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) names.insert(m.name());
      }
    }
  }
  // A set sorts the names and drops repeats, so neither the order of arrival nor the grouping into
  // requests matters. The match is exact: "corrupt" or "text" turning up would mean that a refused
  // body was delivered.
  EXPECT_THAT(names,
              ::testing::ElementsAre("gzip", "identity", "json", "json-gzip", "plain", "upper"));
}

TEST_F(OtlpReceiverTest, HttpAnswersInTheRequestsEncoding) {
  Run(Config("", kLimiterToNop));
  struct EncodingCase {
    const char* name;
    bool json;
    // The two malformed bodies fail at different depths: the protobuf one is a tag cut off in the
    // middle, while the JSON one is valid JSON with a number where OTLP has an array.
    std::string body;
    int status;
    // 3 is INVALID_ARGUMENT. The value is not looked at for the cases answered 200.
    int code;  // of the google.rpc.Status, for a refusal
  } cases[] = {
      {"protobuf", false, EmptyPoints(10), 200, 0},
      {"json", true, JsonPoints(10, "m"), 200, 0},
      {"protobuf past the memory limit", false, EmptyPoints(100000), 413, 3},
      {"json past the memory limit", true, JsonPoints(100000, "m"), 413, 3},
      {"malformed protobuf", false, "\xff\xff", 400, 3},
      {"malformed json", true, R"({"resourceMetrics":[{"scopeMetrics":7}]})", 400, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = c.json ? "application/json" : "application/x-protobuf";
    auto resp = Exchange("/v1/metrics", c.body, {{"Content-Type", type}});
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // Checked before the split by status, so refusals too must carry the media type of the
    // request; a client decodes the error body by it.
    EXPECT_EQ(resp.Header("content-type"), type);
    if (c.status == 200) {
      // The export response without a partial success.
      EXPECT_EQ(resp.body, c.json ? "{}" : "");
      continue;
    }
    if (c.json) {
      auto status = nlohmann::json::parse(resp.body);
      EXPECT_EQ(status.value("code", -1), c.code) << resp.body;
      EXPECT_FALSE(status.value("message", "").empty()) << resp.body;
    } else {
      // Reads the google.rpc.Status without its generated class: field 1 is the code as a varint
      // and field 2 the message as a length-delimited string. The checks go by position, so the
      // code must come first on the wire.
      google::protobuf::UnknownFieldSet status;
      ASSERT_TRUE(status.ParseFromString(resp.body));
      ASSERT_GE(status.field_count(), 2);
      EXPECT_EQ(status.field(0).number(), 1);
      EXPECT_EQ(status.field(0).varint(), static_cast<uint64_t>(c.code));
      EXPECT_EQ(status.field(1).number(), 2);
      EXPECT_FALSE(status.field(1).length_delimited().empty());
    }
  }
}

// A connection of the test's own from `from`, a loopback address, so that
// slow senders can be played byte by byte.
int ConnectFrom(int port, const char* from) {
  // The caller owns the descriptor and closes it. A failure is reported without ending the test,
  // and the descriptor is returned all the same, possibly as -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free source port; only the address is fixed.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order matters: a source address can be set only before connecting, and the short circuit
  // keeps bind and connect from running on a failed socket.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect from " << from;
  }
  return fd;
}

TEST_F(OtlpReceiverTest, HttpBodiesInFlightKeepToTheirShareOfTheBudget) {
  // A budget of 4 MiB: the bodies get a quarter of it, the data the rest.
  Run(Config("", kLimiterToNop));
  // A body past the bodies' share could never be taken beside the data:
  // too large, which senders do not retry.
  EXPECT_EQ(Post("/v1/metrics", LargeString(1536 << 10)), 413);
  // Slow senders whose bodies pass the share together: one at least is
  // refused in the way senders retry...
  constexpr size_t kDeclared = 600 << 10, kSent = 400 << 10;
  // The sizes work however bodies are counted against the share of 1024 KiB. By declared length,
  // 600 KiB each, one fits and two do not; by bytes received, 400 KiB each, two fit and the third
  // does not. Either way at least one is refused and at least one is held.
  std::vector<int> holders;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectFrom(http_port_, "127.0.0.2");
    holders.push_back(fd);
    std::string head = fmt::format(
        "POST /v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
        "Content-Length: {}\r\n\r\n",
        kDeclared);
    // The missing 200 KiB are never sent, so a body that was not refused stays in flight and keeps
    // its share until its connection is closed.
    std::string data = head + std::string(kSent, '\0');
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // connection the server has closed into an error; otherwise SIGPIPE would kill the test
    // process.
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // refused and closed
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::vector<pollfd> fds;
  for (int fd : holders) fds.push_back({fd, POLLIN, 0});
  // Returns as soon as one sender has something to read, so a second refusal may not have arrived
  // yet. That is why the count below is checked as a range.
  ASSERT_GT(::poll(fds.data(), fds.size(), 5000), 0) << "no sender was refused";
  int refused = 0;
  for (const auto& p : fds) {
    if (!(p.revents & POLLIN)) continue;
    char buf[64] = {};
    ssize_t n = ::recv(p.fd, buf, sizeof buf - 1, 0);
    // A connection closed without an answer is readable too, but yields 0 bytes. More than 12 are
    // asked for because "HTTP/1.1 503" is exactly 12 characters long.
    ASSERT_GT(n, 12);
    EXPECT_THAT(std::string(buf, 12), ::testing::StartsWith("HTTP/1.1 503"));
    ++refused;
  }
  EXPECT_GE(refused, 1);
  // If all three were refused, nothing would be held any more and the exports below would prove
  // nothing.
  EXPECT_LT(refused, 3);
  // ...while an export that fits beside them is taken.
  EXPECT_EQ(Post("/v1/metrics", EmptyPoints(10)), 200);
  EXPECT_EQ(Post("/v1/metrics", JsonPoints(10, "m"), {{"Content-Type", "application/json"}}), 200);
  // Closed only after the two exports, so that those were taken while the held bodies still
  // counted.
  for (int fd : holders) ::close(fd);
}

// A body that arrives slower than the rate rule is cut with 503 and a
// Retry-After, which OTLP senders retry (408 they would not).
TEST_F(OtlpReceiverTest, HttpCutsASlowBodyInTheWaySendersRetry) {
  Run(Config("", kLimiterToNop));
  int fd = ConnectFrom(http_port_, "127.0.0.3");
  std::string head = fmt::format(
      "POST /v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: {}\r\n\r\n",
      100'000);
  // One percent of the declared 100,000 bytes, followed by silence, with the connection left open:
  // the server has to end the wait by its own rule, as the client never closes.
  std::string data = head + std::string(1000, '\0');
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  // Nothing more: the body falls behind after its first window and the next.
  pollfd p{fd, POLLIN, 0};
  // The 20 seconds are only an upper bound; poll returns as soon as the answer arrives.
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  char buf[1024] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  std::string answer(buf, static_cast<size_t>(n));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503"));
  // The line breaks on both sides pin down the whole header line: a value of 10 would not match.
  EXPECT_THAT(answer, ::testing::HasSubstr("\r\nRetry-After: 1\r\n"));
  ::close(fd);
}

TEST_F(OtlpReceiverTest, SignalWithoutAPipelineIsNotFound) {
  Run(Config("", R"(
exporters:
  nop: {}
service:
  pipelines:
    metrics: {receivers: [otlp], exporters: [nop]}
)"));
  otlp_logs::LogsData logs;
  logs.add_resource_logs()->add_scope_logs()->add_log_records()->set_severity_text("WARN");
  std::string body = logs.SerializeAsString();
  // The path alone decides here: the same logs bytes are posted to the traces path and get the
  // same 404.
  EXPECT_EQ(Post("/v1/logs", body), 404);
  EXPECT_EQ(Post("/v1/traces", body), 404);
  EXPECT_EQ(
      SendGrpc(fmt::format("/{}/Export", ls::LogsService::service_full_name()), body).error_code(),
      grpc::StatusCode::UNIMPLEMENTED);
  // The method is spelled out because no generated traces service is included here. UNIMPLEMENTED
  // is the status gRPC servers give for a service they do not offer.
  EXPECT_EQ(
      SendGrpc("/opentelemetry.proto.collector.trace.v1.TraceService/Export", body).error_code(),
      grpc::StatusCode::UNIMPLEMENTED);
  // Shows that the receiver is up and serving, so the refusals above concern the signals and not
  // the server.
  EXPECT_EQ(Post("/v1/metrics", EmptyPoints(1)), 200);
}

// A request the JS SDK sent, as captured: its body and its headers.
struct Capture {
  std::string path, content_type, content_encoding, body;
};

// A capture is two files: the .json one holds the path and the headers, the .body one the raw
// bytes, still compressed. A missing key makes at() throw, so an incomplete capture fails loudly.
Capture LoadCapture(const std::string& name) {
  std::filesystem::path dir = SENTREL_OTELCOL_TESTDATA "/otlp_js";
  auto head = nlohmann::json::parse(ReadFile(dir / (name + ".json")));
  return {head.at("path"), head.at("content-type"), head.at("content-encoding"),
          ReadFile(dir / (name + ".body"))};
}

TEST_F(OtlpReceiverTest, TakesWhatTheJsSdkSent) {
  testing::FakeOtlpServer fake;
  Run(Config("", fmt::format(R"(
processors:
  memory_limiter: {{check_interval: 1s, limit_mib: 1}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [memory_limiter], exporters: [otlp_grpc]}}
)",
                             fake.address())));
  // Sends the captured headers in place of Post's default, because the body can only be read with
  // the content type and coding it was recorded with.
  auto post = [&](const Capture& c) {
    return Post(c.path, c.body,
                {{"Content-Type", c.content_type}, {"Content-Encoding", c.content_encoding}});
  };
  Capture metrics = LoadCapture("metrics_gzip");
  Capture large = LoadCapture("metrics_large_gzip");
  Capture logs = LoadCapture("logs_gzip");
  ASSERT_EQ(metrics.content_encoding, "gzip");
  EXPECT_EQ(post(metrics), 200);
  // 5,000 points with an attribute each: under 30 KB compressed, more than
  // the limit of 1 MiB decoded, which no wait would make room for.
  EXPECT_EQ(post(large), 413);
  // No logs pipeline: not found, which the SDK does not retry.
  EXPECT_EQ(post(logs), 404);
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return !reqs.empty(); }));
  std::set<std::string> names;
  for (const auto& r : fake.Requests()) {
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        EXPECT_EQ(sm.scope().name(), "otlp-js-test");
        for (const auto& m : sm.metrics()) names.insert(m.name());
      }
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("sdk.inflight", "sdk.latency", "sdk.queue_depth",
                                            "sdk.requests"));
}

TEST_F(OtlpReceiverTest, TakesTheJsSdksLogs) {
  testing::FakeOtlpServer fake;
  Run(Config("", fmt::format(R"(
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    logs: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                             fake.address())));
  // The same capture that gets 404 where only metrics has a pipeline. Here the pipelines are the
  // other way round, and it is metrics that must be refused.
  Capture logs = LoadCapture("logs_gzip");
  EXPECT_EQ(
      Post(logs.path, logs.body,
           {{"Content-Type", logs.content_type}, {"Content-Encoding", logs.content_encoding}}),
      200);
  EXPECT_EQ(Post("/v1/metrics", EmptyPoints(1)), 404);
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return !reqs.empty(); }));
  auto reqs = fake.Requests();
  // Asserted, not expected, as the lines below index into the logs; the size check before
  // records[0] is fatal for the same reason.
  ASSERT_TRUE(reqs[0].is_logs);
  const auto& records = reqs[0].logs.resource_logs(0).scope_logs(0).log_records();
  ASSERT_EQ(records.size(), 2);
  EXPECT_EQ(records[0].body().string_value(), "disk almost full");
}

// The SDK itself, when scripts/install-deps could install its packages.
std::optional<std::string> Node() {
  // Gives nothing if either the SDK's packages or an executable node is missing, and the tests
  // that call it then skip themselves. The directories of PATH are tried in order, so the first
  // match wins, as in a shell.
  if (!std::filesystem::exists(SENTREL_OTLP_JS_DIR "/node_modules/@opentelemetry/sdk-metrics")) {
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // getenv returns null when PATH is not set, and a stream cannot be built from a null pointer.
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string node = d + "/node";
    if (::access(node.c_str(), X_OK) == 0) return node;
  }
  return std::nullopt;
}

// The script takes its request as one JSON argument and gives its result as the last line on
// standard output; earlier lines are ignored. With no output at all, the failure shows standard
// error and a null JSON value is returned.
nlohmann::json RunSdk(const std::string& node, const nlohmann::json& request) {
  testing::Process p({{node, SENTREL_OTLP_JS_DIR "/otlp_send.mjs", "send", request.dump()}});
  auto status = p.Wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0);
  auto lines = p.StdoutLines();
  if (lines.empty()) {
    ADD_FAILURE() << "no result; stderr: " << ::testing::PrintToString(p.StderrLines());
    return {};
  }
  return nlohmann::json::parse(lines.back());
}

TEST_F(OtlpReceiverTest, TheJsSdkSendsGzipAndIsToldWhatToRetry) {
  auto node = Node();
  if (!node) GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed (scripts/install-deps)";
  testing::FakeOtlpServer fake;
  Run(Config("", fmt::format(R"(
processors:
  memory_limiter: {{check_interval: 1s, limit_mib: 1}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [memory_limiter], exporters: [otlp_grpc]}}
)",
                             fake.address())));
  std::string url = fmt::format("http://127.0.0.1:{}", http_port_);
  auto ok = RunSdk(*node, {{"url", url}, {"signal", "metrics"}, {"compression", "gzip"}});
  // The default of -1 is neither the 0 of a success nor the 1 of a failure, so a result without a
  // code fails the check in both directions.
  EXPECT_EQ(ok.value("code", -1), 0) << ok.dump();
  // Past all the memory limit could hold: refused for good, not retried.
  auto refused = RunSdk(*node, {{"url", url},
                                {"signal", "metrics"},
                                {"points", 5000},
                                {"compression", "gzip"},
                                {"timeoutMillis", 300}});
  EXPECT_EQ(refused.value("code", -1), 1) << refused.dump();
  // The code alone would also be 1 for other failed exports; the HTTP status shows that the SDK
  // was told the request is too large.
  EXPECT_EQ(refused.value("httpCode", 0), 413) << refused.dump();
  // No logs pipeline: a final 404.
  auto logs = RunSdk(*node, {{"url", url}, {"signal", "logs"}, {"compression", "gzip"}});
  EXPECT_EQ(logs.value("code", -1), 1) << logs.dump();
  EXPECT_EQ(logs.value("httpCode", 0), 404) << logs.dump();
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return !reqs.empty(); }));
  EXPECT_EQ(fake.Requests()[0].metrics.resource_metrics(0).scope_metrics(0).scope().name(),
            "otlp-js-test");
}

// A TCP relay to 127.0.0.1:`port` whose first connection carries what the
// client sends at 4 KiB/s, a slow line; later connections run at full speed.
// It keeps the first bytes the server answered on the first connection.
class SlowFirstConnectionRelay {
 public:
  // Binds to port 0 and asks getsockname which port the kernel chose. It listens before the
  // constructor returns, so a client may connect at once: the connection waits in the backlog
  // until the accepter takes it.
  explicit SlowFirstConnectionRelay(int port) : target_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set.
    accepter_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  // The order is essential. First the accepter ends, so that no descriptors or pumps are added;
  // then shutdown wakes pumps blocked in recv; then they are joined. Closing comes last, because a
  // descriptor closed earlier could be reused while a pump still works on it.
  ~SlowFirstConnectionRelay() {
    accepter_.request_stop();
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    pumps_.clear();  // joins
    // No lock is needed any more: the accepter and all pumps have been joined.
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  int connections() const {
    std::lock_guard lock(mu_);
    // Every accepted connection adds two descriptors, one to the client and one to the server.
    return static_cast<int>(fds_.size() / 2);
  }
  std::string first_answer() const {
    std::lock_guard lock(mu_);
    return first_answer_;
  }

 private:
  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      // Wakes every 50 ms to look at the stop token; a blocking accept would not notice the
      // request to stop.
      if (::poll(&p, 1, 50) != 1) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ConnectFrom(target_, "127.0.0.1");
      bool slow;
      {
        std::lock_guard lock(mu_);
        // Must be read before the pushes below: the list is empty only for the first connection.
        slow = fds_.empty();
        fds_.push_back(client);
        fds_.push_back(server);
      }
      pumps_.emplace_back([=] { Up(client, server, slow); });
      // Down needs the object because it records the first answer, while Up is static and works on
      // its arguments alone. Both get copies of the descriptors, as the locals here change with
      // every connection.
      pumps_.emplace_back([=, this] { Down(server, client, slow); });
    }
  }
  // Client to server; once the server stops taking bytes (it answered and
  // closed), what the client still sends is read and dropped for a while,
  // so that the answer reaches it instead of a reset.
  static void Up(int client, int server, bool slow) {
    char buf[16384];
    bool open = true;
    // No time limit applies until the server stops taking bytes.
    auto until = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < until) {
      // 1024 bytes and then a pause of 250 ms make four reads a second, which is 4 KiB/s. Once the
      // server has stopped, the large reads and the missing pause drain the client quickly.
      ssize_t n = ::recv(client, buf, slow && open ? 1024 : sizeof buf, 0);
      if (n <= 0) break;
      if (open && ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        open = false;
        until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      }
      if (slow && open) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ::shutdown(server, SHUT_WR);
  }
  // Server to client at full speed, for slow connections too. When the server closes, only the
  // sending side towards the client is shut, so Up can go on draining what the client still sends.
  void Down(int server, int client, bool first) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (first) {
        // Recorded before it is passed on, so that by the time the client has the answer,
        // first_answer() returns it too.
        std::lock_guard lock(mu_);
        // The size is checked before appending, so the text can pass 4096 by up to one buffer; the
        // cap only stops it from growing without end.
        if (first_answer_.size() < 4096) first_answer_.append(buf, static_cast<size_t>(n));
      }
      if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(client, SHUT_WR);
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards fds_ and first_answer_
  // Client and server descriptors in pairs. Entries stay until the destructor, even when a
  // connection has ended, since the count and the choice of the slow connection rest on them.
  std::vector<int> fds_;
  std::string first_answer_;
  std::vector<std::jthread> pumps_;  // the accepter's own
  std::jthread accepter_;
};

// Over a line too slow for the rate rule, the SDK's export is cut with a
// 503 and a Retry-After; the SDK sends it again, and it arrives.
TEST_F(OtlpReceiverTest, TheJsSdkSendsASlowBodyAgainAfterItIsCut) {
  auto node = Node();
  if (!node) GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed (scripts/install-deps)";
  testing::FakeOtlpServer fake;
  // The limit of 32 MiB leaves ample room for a body of some 100 KB, so a 503 here comes from the
  // slow line and not from the memory limit.
  Run(Config("", fmt::format(R"(
processors:
  memory_limiter: {{check_interval: 1s, limit_mib: 32}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [memory_limiter], exporters: [otlp_grpc]}}
)",
                             fake.address())));
  SlowFirstConnectionRelay relay(http_port_);
  // Some 100 KB: at 4 KiB/s far behind the rate rule after its first window.
  auto sent = RunSdk(*node, {{"url", fmt::format("http://127.0.0.1:{}", relay.port())},
                             {"signal", "metrics"},
                             {"points", 3000},
                             {"compression", "none"},
                             {"timeoutMillis", 30000}});
  EXPECT_EQ(sent.value("code", -1), 0) << sent.dump();
  EXPECT_THAT(relay.first_answer(), ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(relay.first_answer(), ::testing::HasSubstr("\r\nRetry-After: 1\r\n"));
  // The second attempt must come over a new connection: the first one was cut, and only later ones
  // run at full speed.
  EXPECT_GE(relay.connections(), 2);
  EXPECT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return !reqs.empty(); }));
}

TEST_F(OtlpReceiverTest, TheJsSdksJsonArrivesIntact) {
  auto node = Node();
  if (!node) GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed (scripts/install-deps)";
  testing::FakeOtlpServer fake;
  Run(Config("", fmt::format(R"(
processors:
  memory_limiter: {{check_interval: 1s, limit_mib: 4}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [memory_limiter], exporters: [otlp_grpc]}}
    logs: {{receivers: [otlp], processors: [memory_limiter], exporters: [otlp_grpc]}}
)",
                             fake.address())));
  std::string url = fmt::format("http://127.0.0.1:{}", http_port_);
  // Two codings times two signals make the four requests that are waited for and counted below.
  for (const char* compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    for (const char* signal : {"metrics", "logs"}) {
      auto r = RunSdk(
          *node,
          {{"url", url}, {"signal", signal}, {"encoding", "json"}, {"compression", compression}});
      EXPECT_EQ(r.value("code", -1), 0) << signal << ": " << r.dump();
    }
  }
  // No traces pipeline: a final 404, which the SDK reads and does not retry.
  auto traces = RunSdk(*node, {{"url", url}, {"signal", "traces"}, {"encoding", "json"}});
  EXPECT_EQ(traces.value("httpCode", 0), 404) << traces.dump();

  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return reqs.size() >= 4; }));
  int metrics_seen = 0, logs_seen = 0;
  // Flattens attributes into a map by key. Values that are not strings become empty, and looking
  // up a missing key gives an empty string, so a lost attribute fails its comparison without a
  // crash.
  auto attrs = [](const auto& kvs) {
    std::map<std::string, std::string> out;
    for (const auto& kv : kvs) out[kv.key()] = kv.value().string_value();
    return out;
  };
  for (const auto& req : fake.Requests()) {
    if (req.is_logs) {
      ++logs_seen;
      const auto& rl = req.logs.resource_logs(0);
      EXPECT_EQ(attrs(rl.resource().attributes())["service.name"], "otlp-js-sender");
      const auto& records = rl.scope_logs(0).log_records();
      ASSERT_EQ(records.size(), 2);
      const auto& warn = records[0];
      EXPECT_EQ(warn.body().string_value(), "disk almost full");
      EXPECT_EQ(warn.severity_number(), otlp_logs::SEVERITY_NUMBER_WARN);
      EXPECT_EQ(attrs(warn.attributes())["disk"], "sda");
      // A lower bound that also checks the unit: 1.6e18 nanoseconds is a time in 2020, while a
      // current time given in milliseconds would be only about 1.7e12.
      EXPECT_GT(warn.time_unix_nano(), 1'600'000'000'000'000'000u);
      // OTLP's JSON writes ids in hex, unlike the base64 protobuf's JSON mapping uses for bytes.
      // The 32 hex digits must come out as 16 bytes; read as base64 they would give 24.
      EXPECT_EQ(
          warn.trace_id(),
          std::string("\x5b\x8e\xff\xf7\x98\x03\x81\x03\xd2\x69\xb6\x33\x81\x3f\xc6\x0c", 16));
      EXPECT_EQ(warn.span_id(), std::string("\xee\xe1\x9b\x7e\xc3\xc1\xb1\x74", 8));
      EXPECT_EQ(records[1].body().string_value(), "started");
      continue;
    }
    ++metrics_seen;
    // The pointers refer into the current request, so the map is built anew for each one.
    std::map<std::string, const otlp_metrics::Metric*> by_name;
    const auto& sm = req.metrics.resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(sm.scope().name(), "otlp-js-test");
    EXPECT_EQ(sm.scope().version(), "1.0.0");
    for (const auto& m : sm.metrics()) by_name[m.name()] = &m;
    // Fatal, because the lookups below would insert a null pointer for a name that is missing and
    // then follow it.
    ASSERT_EQ(by_name.size(), 4u);
    const auto& requests = by_name["sdk.requests"]->sum();
    EXPECT_TRUE(requests.is_monotonic());
    EXPECT_EQ(requests.aggregation_temporality(), otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    std::map<std::string, double> per_route;
    for (const auto& dp : requests.data_points()) {
      per_route[attrs(dp.attributes())["route"]] = dp.as_double();
    }
    EXPECT_THAT(per_route,
                ::testing::ElementsAre(::testing::Pair("/a", 3), ::testing::Pair("/b", 1)));
    // The sum must keep its sign: a counter that may go down ends at -2 here.
    EXPECT_EQ(by_name["sdk.inflight"]->sum().data_points(0).as_double(), -2);
    const auto& latency = by_name["sdk.latency"]->histogram().data_points(0);
    // Three observations with a sum of 263.5, a least of 1.5 and a greatest of 250, which leaves
    // 12 for the one between.
    EXPECT_EQ(latency.count(), 3u);
    EXPECT_EQ(latency.sum(), 263.5);
    EXPECT_EQ(latency.min(), 1.5);
    EXPECT_EQ(latency.max(), 250);
    // N bounds divide the range into N + 1 buckets, the last one for everything above the highest
    // bound.
    EXPECT_EQ(latency.bucket_counts_size(), latency.explicit_bounds_size() + 1);
    EXPECT_EQ(by_name["sdk.queue_depth"]->gauge().data_points(0).as_double(), 7);
  }
  // One request per coding for each signal. The refused traces export must not appear as a fifth
  // request.
  EXPECT_EQ(metrics_seen, 2);
  EXPECT_EQ(logs_seen, 2);
}

}  // namespace
}  // namespace sentrel::platform::otelcol
