// The gRPC server on which runners open their Run streams to the
// dispatcher. It listens on every interface at `listen_port`; with SPIFFE
// it requires the runners' SVIDs (mutual TLS with the agent's own SVID and
// trust bundle), otherwise it speaks plaintext and the dispatcher checks
// each runner's access key.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "link/grpcclient/dial.h"

namespace sentrel::platform::grpcserver {
class Http2Front;
class ReflectionService;
}  // namespace sentrel::platform::grpcserver

namespace sentrel::link::dispatcher {

class Dispatcher;

// Text a peer chose (the ids a runner names itself by, what its certificate
// says) as it goes into a log entry: at most kPeerTextLogLimit bytes, cut at
// a character boundary and marked with the full size ("…[truncated, 3500
// bytes]"), every control character escaped ("\n", "\x1b"), so that a peer
// can neither fill the log nor forge lines in it.
inline constexpr size_t kPeerTextLogLimit = 128;
std::string PeerTextForLog(std::string_view text);

// The log of refused runner calls, which anyone who reaches the port can
// cause at will: a token bucket lets `burst` entries through at once and
// `burst` more per `interval`; the refusals beyond are counted and reported
// in one summary entry ("refused runner connections not logged", with
// `suppressed`), at most once per `interval`, with the first refusal after
// it. Ids and reason go through PeerTextForLog. Thread-safe.
class RunnerRefusalLog {
 public:
  struct Options {
    int burst = 10;
    Duration interval = std::chrono::minutes(1);
  };
  RunnerRefusalLog() : RunnerRefusalLog(Options{}) {}
  explicit RunnerRefusalLog(Options options);

  // One refused call at `now` (a monotonic time).
  void Refused(TimePoint now, std::string_view resource_id, std::string_view runner_id,
               std::string_view peer, std::string_view reason);

 private:
  const Options options_;
  std::mutex mu_;  // guards the members below
  double tokens_;
  std::optional<TimePoint> refilled_at_;
  TimePoint summarised_at_{};
  uint64_t suppressed_ = 0;
};

// Serves the Runner service and, beside it, server reflection (bounded as
// platform/grpcserver/reflection.h says).
class RunnerServer {
 public:
  // Run streams one connection may open at once.
  static constexpr int kMaxStreamsPerConnection = 4096;
  struct Options {
    int max_reflection_streams = 32;
    Duration reflection_idle_deadline = std::chrono::seconds(30);
  };
  // Binds and starts serving; a port that cannot be bound ends the process
  // through the fatal log entry. `svid` set: mutual TLS.
  RunnerServer(Dispatcher& dispatcher, int listen_port,
               const std::optional<link::grpcclient::SvidFiles>& svid)
      : RunnerServer(dispatcher, listen_port, svid, Options{}) {}
  RunnerServer(Dispatcher& dispatcher, int listen_port,
               const std::optional<link::grpcclient::SvidFiles>& svid, Options options);
  ~RunnerServer();
  RunnerServer(const RunnerServer&) = delete;
  RunnerServer& operator=(const RunnerServer&) = delete;

  int port() const { return port_; }
  // Ends open Run calls and stops serving.
  void Shutdown();

 private:
  int port_ = 0;
  std::unique_ptr<platform::grpcserver::ReflectionService> reflection_;  // outlives server_
  // Plaintext only: with TLS only peers with a valid certificate reach HTTP/2.
  std::unique_ptr<platform::grpcserver::Http2Front> front_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace sentrel::link::dispatcher
