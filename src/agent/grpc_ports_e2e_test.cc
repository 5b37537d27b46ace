// The gRPC ports of the real executable under a hostile HTTP/2 peer
// (src/testing/h2abuse/h2abuse.py): endless header blocks, endless and
// partial messages, malformed frames and reflection streams, each followed
// by a well-behaved client that must still be served, with the agent's
// peak memory (VmHWM) within bounds.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "base/usable_cpus.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/agent_process.h"
#include "testing/free_port.h"
#include "testing/process.h"
#include "testing/threads.h"

namespace sentrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::Process;
namespace rv = ::grpc::reflection::v1alpha;

constexpr char kExport[] = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
constexpr char kReflection[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
// Well above what the agent needs at rest and with its gRPC memory quotas
// full (some 200 MB), far below what an unbounded flood takes in seconds.
constexpr int64_t kPeakBoundKiB = 600 << 10;

// What a stream flood may add to the agent's resident memory, during it and
// after: the front holds what one address opens before acknowledging the
// settings to some 20 MiB, and what it opens and resets to its budgets'
// bursts (some 40 MiB on the runner port).
constexpr int64_t kFloodGrowthBoundKiB = 64 << 10;
constexpr char kRun[] = "/sentrel_stream.v1.Runner/Run";

// The runner port's bound on reflection streams at once (the runner
// server's default), and how many the test tries to open.
constexpr int kReflectionStreams = 32;
constexpr int kReflectionAttempts = 100;

// gRPC's pools size themselves by the CPUs the agent may use (grpc_cpus.cc),
// and grow on a busy machine whatever the agent serves. The event engine
// keeps a reserve of one thread per CPU and, while its queue holds more work
// than idle threads, starts at most one more a second. The timer manager
// starts a thread when its last waiting one leaves to run timers. The
// executor grows by a thread whenever it finds work queued, up to two per
// CPU: that bound is not below a stream bound, so its threads are bounded
// on their own, by their name (cut to the kernel's 15 characters).
constexpr size_t kGrpcEventEngineStartsPerSecond = 1;
constexpr size_t kGrpcTimerThreadsStartedAtOnce = 2;
constexpr char kGrpcExecutor[] = "default-executo";
size_t GrpcExecutorThreads() { return 2 * UsableCpus(); }

// What the event engine and the timer manager may add in `seconds`.
size_t GrpcPoolGrowth(size_t seconds) {
  return kGrpcEventEngineStartsPerSecond * (seconds + 1) + kGrpcTimerThreadsStartedAtOnce;
}

// Threads in `names` called `name`, or all.
size_t Count(const std::map<std::string, int>& names, const std::string& name = "") {
  size_t n = 0;
  for (const auto& [k, v] : names) n += name.empty() || k == name ? static_cast<size_t>(v) : 0;
  return n;
}

int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// The CPU time the process has used, user and system.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Past the command's name, which may hold spaces: state is field 3,
  // utime and stime are 14 and 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// Whether the process, within `deadline`, spends less than a tenth of a CPU
// over one second.
bool Quiets(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    const auto cpu = CpuTime(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto wall = std::chrono::steady_clock::now() - start;
    if ((CpuTime(pid) - cpu) * 10 < wall) return true;
  }
  return false;
}

// The abuse script's output lines.
std::vector<std::string> Abuse(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/usr/bin/python3", SENTREL_H2ABUSE};
  all.insert(all.end(), args.begin(), args.end());
  Process p({.args = all});
  EXPECT_EQ(p.Wait(300s), 0) << fmt::format("{}", fmt::join(args, " "));
  return p.StdoutLines();
}

grpc::Status Export(const std::string& address, const std::string& body = "") {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Slice slice(body.data(), body.size());
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, kExport, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  return done.get_future().get();
}

// A list_services call on a fresh channel: its status, and the services.
std::pair<grpc::Status, std::vector<std::string>> ListServices(const std::string& address) {
  auto stub = rv::ServerReflection::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = stub->ServerReflectionInfo(&ctx);
  rv::ServerReflectionRequest req;
  req.set_list_services("*");
  rv::ServerReflectionResponse resp;
  std::vector<std::string> names;
  if (stream->Write(req) && stream->Read(&resp)) {
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  }
  stream->WritesDone();
  return {stream->Finish(), names};
}

// Two agents: one in standalone mode with the collector's OTLP receiver,
// one with the dispatcher, whose runner port is up while it waits for a
// server that never answers.
class GrpcPortsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::AgentProcess::Options otlp;
    otlp.config.agent.project_id = "p1";
    auto& push = otlp.config.general.metrics.push;
    push.enabled = true;
    push.plaintext = true;
    push.push_endpoint = fmt::format("127.0.0.1:{}", testing::FreePort());
    push.receiver.port = testing::FreePort();
    otlp_address_ = fmt::format("127.0.0.1:{}", push.receiver.port);
    otlp_agent_ = new testing::AgentProcess(std::move(otlp));

    testing::AgentProcess::Options runner;
    auto& c = runner.config;
    c.agent.sentrel_server = fmt::format("127.0.0.1:{}", testing::FreePort());
    c.agent.plaintext = true;
    c.agent.access_key = "k-secret";
    c.dispatcher.enabled = true;
    c.dispatcher.location_id = "loc-e2e";
    runner_address_ = fmt::format("127.0.0.1:{}", c.dispatcher.listen_port);
    runner_agent_ = new testing::AgentProcess(std::move(runner));

    // The runner's agent waits for its server for ever, so is never ready.
    ASSERT_TRUE(otlp_agent_->WaitReady(60s));
    // A port is ready when it serves a call: its log lines come before the
    // bind.
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool otlp_up = false, runner_up = false;
    while (!(otlp_up && runner_up) && std::chrono::steady_clock::now() < until) {
      otlp_up = otlp_up || Export(otlp_address_).ok();
      runner_up = runner_up || ListServices(runner_address_).first.ok();
      if (!(otlp_up && runner_up)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(otlp_up && runner_up) << "otlp " << otlp_up << ", runner " << runner_up;
  }
  static void TearDownTestSuite() {
    for (testing::AgentProcess* p : {otlp_agent_, runner_agent_}) {
      EXPECT_EQ(p->Stop(30s), 0);
      delete p;
    }
  }

  // The agent that serves `address`.
  static Process& AgentOf(const std::string& address) {
    return address == otlp_address_ ? otlp_agent_->process() : runner_agent_->process();
  }
  // A well-behaved client of the port is served.
  static void ExpectServed(const std::string& address, const std::string& after) {
    if (address == otlp_address_) {
      grpc::Status st = Export(address);
      EXPECT_TRUE(st.ok()) << after << ": " << st.error_message();
    } else {
      auto [st, services] = ListServices(address);
      EXPECT_TRUE(st.ok()) << after << ": " << st.error_message();
      EXPECT_FALSE(services.empty()) << after;
    }
    EXPECT_LT(StatusKiB(AgentOf(address).pid(), "VmHWM"), kPeakBoundKiB) << after;
  }

  static testing::AgentProcess* otlp_agent_;
  static testing::AgentProcess* runner_agent_;
  static std::string otlp_address_, runner_address_;
};
testing::AgentProcess* GrpcPortsTest::otlp_agent_ = nullptr;
testing::AgentProcess* GrpcPortsTest::runner_agent_ = nullptr;
std::string GrpcPortsTest::otlp_address_;
std::string GrpcPortsTest::runner_address_;

TEST_F(GrpcPortsTest, HostileFramesLeaveThePortsServingWithinBounds) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"continuation", {"48"}},  // endless header block of tiny header fields
      {"literal", {"16"}},       // endless header block of one endless value
      {"data", {"64", kExport}}, {"data", {"64", kReflection}}, {"malformed", {}},
  };
  for (const std::string& address : {otlp_address_, runner_address_}) {
    const auto port = address.substr(address.rfind(':') + 1);
    ExpectServed(address, "at rest");
    for (const auto& [name, rest] : cases) {
      std::vector<std::string> args = {name, "127.0.0.1", port};
      args.insert(args.end(), rest.begin(), rest.end());
      std::vector<std::string> out = Abuse(args);
      EXPECT_FALSE(out.empty()) << name;
      ExpectServed(address, fmt::format("{} {}", name, fmt::join(rest, " ")));
    }
  }
}

// Clients that open streams as fast as they can from 127.0.0.2: that never
// acknowledge the port's settings (one connection, and as many as the
// address may have open), that do, or that do and reset each stream at
// once. However they go on, connecting again whenever they are closed, the
// agent stays within its memory, is quiet again once they have gone, and
// serves another address meanwhile.
TEST_F(GrpcPortsTest, StreamFloodsLeaveThePortsServingWithinTheirMemory) {
  struct Flood {
    const char* kind;
    const char* connections;
  };
  const std::vector<Flood> floods = {
      {"noack", "1"},
      {"noack", "64"},
      {"ack", "1"},
      {"reset", "1"},
  };
  for (const std::string& address : {otlp_address_, runner_address_}) {
    const auto port = address.substr(address.rfind(':') + 1);
    const pid_t pid = AgentOf(address).pid();
    for (const Flood& f : floods) {
      const std::string name = fmt::format("{} {} on {}", f.kind, f.connections, address);
      ExpectServed(address, "before " + name);
      // The peak from now on.
      std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
      const int64_t start = StatusKiB(pid, "VmRSS");
      Process abuse({.args = {"/usr/bin/python3", SENTREL_H2ABUSE, "streams", "127.0.0.1", port,
                              "4", f.connections, f.kind, address == otlp_address_ ? kExport : kRun,
                              "127.0.0.2"}});
      ASSERT_TRUE(abuse.WaitForStdout([](const std::string& l) { return l == "flooding"; }, 60s))
          << name;
      ExpectServed(address, "during " + name);
      ASSERT_EQ(abuse.Wait(120s), 0) << name;
      EXPECT_LE(StatusKiB(pid, "VmHWM") - start, kFloodGrowthBoundKiB) << name;
      EXPECT_TRUE(Quiets(pid, 20s)) << name;
      EXPECT_LE(StatusKiB(pid, "VmRSS") - start, kFloodGrowthBoundKiB) << name;
      ExpectServed(address, "after " + name);
      const auto out = abuse.StdoutLines();
      // Each is ended by the front, as a calm-down.
      EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                              [](const std::string& l) { return l.starts_with("goaway 11 "); }))
          << name << ": " << fmt::format("{}", fmt::join(out, "; "));
    }
  }
}

TEST_F(GrpcPortsTest, PartialExportsAreEnded) {
  // Each holds half of a 4 MiB message, and sends no more: each call ends,
  // answered UNAVAILABLE at its deadline, or reset by gRPC at the memory
  // quota.
  std::vector<std::string> out = Abuse(
      {"partial", "127.0.0.1", otlp_address_.substr(otlp_address_.rfind(':') + 1), "64", kExport});
  int ended = 0;
  for (const auto& l : out) {
    EXPECT_NE(l, "closed");
    if (l.starts_with("status ")) EXPECT_EQ(l, "status 14");
    ended += l.starts_with("status ") || l.starts_with("reset ");
  }
  EXPECT_EQ(ended, 64);
  ExpectServed(otlp_address_, "partial exports");
}

TEST_F(GrpcPortsTest, ALargeExportPassesTheFrontWhole) {
  // One metric whose name takes 3 MiB: many flow-control windows each way.
  auto field = [](int number, const std::string& body) {
    std::string out(1, static_cast<char>(number << 3 | 2));
    for (size_t n = body.size();; n >>= 7) {
      out += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
      if (n < 0x80) break;
    }
    return out + body;
  };
  const std::string request = field(1, field(2, field(2, field(1, std::string(3 << 20, 'm')))));
  grpc::Status st = Export(otlp_address_, request);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(GrpcPortsTest, ParallelExportsAreAllServed) {
  // A small request: what the agent's limiter takes at once many times over.
  const std::string request = "\x0a\x07\x12\x05\x12\x03\x0a\x01m";
  std::vector<std::future<std::vector<grpc::StatusCode>>> senders;
  for (int i = 0; i < 32; ++i) {
    senders.push_back(std::async(std::launch::async, [&] {
      std::vector<grpc::StatusCode> failed;
      for (int j = 0; j < 16; ++j) {
        grpc::Status st = Export(otlp_address_, request);
        if (!st.ok()) failed.push_back(st.error_code());
      }
      return failed;
    }));
  }
  size_t failed = 0;
  for (auto& s : senders) failed += s.get().size();
  EXPECT_EQ(failed, 0u);
}

TEST_F(GrpcPortsTest, ReflectionIsOnTheRunnerPortAloneWithoutAThreadPerStream) {
  auto [otlp_status, otlp_services] = ListServices(otlp_address_);
  EXPECT_EQ(otlp_status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto [status, services] = ListServices(runner_address_);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(services, (std::vector<std::string>{"sentrel_stream.v1.Runner",
                                                "grpc.reflection.v1alpha.ServerReflection"}));

  // Open streams that are never ended: the port holds as many as its bound
  // and refuses the rest.
  const pid_t pid = runner_agent_->process().pid();
  const auto before = testing::ThreadsByName(pid);
  const auto opening = std::chrono::steady_clock::now();
  auto stub = rv::ServerReflection::NewStub(
      grpc::CreateChannel(runner_address_, grpc::InsecureChannelCredentials()));
  struct Open {
    grpc::ClientContext ctx;
    std::unique_ptr<
        grpc::ClientReaderWriter<rv::ServerReflectionRequest, rv::ServerReflectionResponse>>
        stream;
  };
  std::vector<std::unique_ptr<Open>> open;
  int served = 0, refused = 0;
  rv::ServerReflectionRequest req;
  req.set_list_services("*");
  while (served + refused < kReflectionAttempts) {
    auto o = std::make_unique<Open>();
    o->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    o->stream = stub->ServerReflectionInfo(&o->ctx);
    rv::ServerReflectionResponse resp;
    if (o->stream->Write(req) && o->stream->Read(&resp)) {
      ++served;
      open.push_back(std::move(o));
      continue;
    }
    EXPECT_EQ(o->stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    // Below the bound, a refusal counts a stream whose client has seen its
    // end (the list_services above) and that the server has yet to release.
    if (served < kReflectionStreams && std::chrono::steady_clock::now() < opening + 10s) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++refused;
  }
  EXPECT_EQ(served, kReflectionStreams);
  EXPECT_EQ(refused, kReflectionAttempts - kReflectionStreams);

  // A thread per stream would add one for each served. gRPC's pools may add
  // theirs while the streams open, however many there are.
  const auto after = testing::ThreadsByName(pid);
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - opening);
  const size_t growth = GrpcPoolGrowth(static_cast<size_t>(seconds.count()));
  const std::string listed = fmt::format("before:\n{}after:\n{}", testing::ListedThreads(before),
                                         testing::ListedThreads(after));
  EXPECT_LT(growth, static_cast<size_t>(kReflectionStreams))
      << "the bound would allow a thread per stream";
  EXPECT_LE(Count(after, kGrpcExecutor), GrpcExecutorThreads()) << listed;
  EXPECT_LE(Count(after) - Count(after, kGrpcExecutor),
            Count(before) - Count(before, kGrpcExecutor) + growth)
      << listed;
  for (auto& o : open) o->ctx.TryCancel();
}

}  // namespace
}  // namespace sentrel::agent
