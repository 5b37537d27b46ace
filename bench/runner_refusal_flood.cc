// What a flood of refused calls on the runner port costs in log volume: the
// dispatcher with access-key authentication and its runner server on
// loopback, the process logger in its production form (JSON lines, info
// level) writing into a counter, and FLOOD_CALLS (5000) Run calls from 8
// client threads, each naming a resource id and a runner id of FLOOD_ID_BYTES
// (3500) bytes and a wrong access key. Prints the calls, the time they took
// and the bytes and lines logged, per call and in all.
//
// The dispatcher keeps the platform link to an in-process fake server, as in
// the tests. Run it on two builds to compare them.
#include <grpcpp/create_channel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_dispatcher.h"
#include "kvo-api-sentrel-stream/stream.grpc.pb.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "log/log.h"
#include "testing/fake_server/fake_server.h"

namespace {

using namespace sentrel;
using namespace std::chrono_literals;
namespace v1 = sentrel_stream::v1;

class CountingSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    bytes += line.size();
    ++lines;
  }
  std::atomic<uint64_t> bytes{0}, lines{0};
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  const int calls = EnvInt("FLOOD_CALLS", 5000);
  const int id_bytes = EnvInt("FLOOD_ID_BYTES", 3500);
  constexpr int kThreads = 8;

  auto sink = std::make_shared<CountingSink>();
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kInfo));

  bench::BenchDispatcher bench("runner_refusal_flood");
  if (!bench.connected()) return 1;

  auto stub = v1::Runner::NewStub(
      grpc::CreateChannel(bench.runner_address(), grpc::InsecureChannelCredentials()));
  const std::string resource(static_cast<size_t>(id_bytes), 'r');
  const std::string runner(static_cast<size_t>(id_bytes), 'u');
  std::atomic<int> next{0}, refused{0}, other{0};
  const uint64_t bytes_before = sink->bytes, lines_before = sink->lines;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (next++ < calls) {
          grpc::ClientContext context;
          context.AddMetadata("x-resource-id", resource);
          context.AddMetadata("x-runner-id", runner);
          context.AddMetadata("x-access-key", "not-the-key");
          context.set_deadline(std::chrono::system_clock::now() + 10s);
          auto stream = stub->Run(&context);
          stream->WritesDone();
          const grpc::Status status = stream->Finish();
          (status.error_code() == grpc::StatusCode::UNAUTHENTICATED ? refused : other)++;
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t bytes = sink->bytes - bytes_before, lines = sink->lines - lines_before;
  std::printf("calls %d (refused %d, other %d) with %d-byte ids in %.2f s\n", calls, refused.load(),
              other.load(), id_bytes, seconds);
  std::printf("log: %llu bytes in %llu lines, %.1f bytes per call, %.0f bytes/s\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(lines),
              static_cast<double>(bytes) / calls, static_cast<double>(bytes) / seconds);
  bench.runner_server().Shutdown();
  return other.load() == 0 ? 0 : 1;
}
