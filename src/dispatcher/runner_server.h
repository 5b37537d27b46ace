// The gRPC server on which runners open their Run streams to the
// dispatcher. It listens on every interface at `listen_port`; with SPIFFE
// it requires the runners' SVIDs (mutual TLS with the agent's own SVID and
// trust bundle), otherwise it speaks plaintext and the dispatcher checks
// each runner's access key.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "grpcclient/dial.h"

namespace sentrel::dispatcher {

class Dispatcher;

class RunnerServer {
 public:
  // Binds and starts serving; a port that cannot be bound ends the process
  // through the fatal log entry. `svid` set: mutual TLS.
  RunnerServer(Dispatcher& dispatcher, int listen_port,
               const std::optional<grpcclient::SvidFiles>& svid);
  ~RunnerServer();
  RunnerServer(const RunnerServer&) = delete;
  RunnerServer& operator=(const RunnerServer&) = delete;

  int port() const { return port_; }
  // Ends open Run calls and stops serving.
  void Shutdown();

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace sentrel::dispatcher
