// A front for a plaintext gRPC port that bounds the HTTP/2 header blocks
// its clients send, before gRPC reads them. gRPC 1.51 buffers a header
// block that never ends (a HEADERS frame without END_HEADERS, then
// CONTINUATION frames without end) and parses it again from the start with
// each frame: one connection holds a CPU and grows without bound, and no
// setting of gRPC stops it. The front owns the listening socket, accepts
// the connections and hands each to the gRPC server through a socket pair,
// copying the bytes both ways on one thread for all of them; it follows the
// frame headers of what the client sends and closes a connection whose
// header block passes `max_header_block_bytes`. What it costs: a copy of
// every byte through one thread and three descriptors a connection instead
// of one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace grpc {
class Server;
}

namespace sentrel::platform::grpcserver {

class Http2Front {
 public:
  struct Options {
    // Encoded: the decoded limit of the server (16 KiB) with room to spare.
    size_t max_header_block_bytes = 64 << 10;
    // Bytes held a direction a connection; reading stops while it is full.
    size_t buffer_bytes = 64 << 10;
  };

  // Binds and listens on `host`:`port` (port 0: one the kernel picks);
  // throws sentrel::Error when it cannot.
  Http2Front(const std::string& host, int port, Options options);
  Http2Front(const std::string& host, int port) : Http2Front(host, port, Options{}) {}
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const { return port_; }

  // Hands every connection from now on to `server` (started, with no
  // listening port of its own), until Shutdown.
  void Start(grpc::Server* server);
  // Accepts no more connections and goes on relaying those it has: call it
  // before the server's Shutdown, and Shutdown after.
  void StopAccepting();
  // Closes every connection.
  void Shutdown();

  // The client address ("ipv4:127.0.0.1:4242") of the connection that gRPC
  // names `grpc_peer` (its side of the socket pair); `grpc_peer` itself for
  // any other.
  std::string ClientOf(const std::string& grpc_peer) const;

 private:
  struct Conn;
  void Loop();
  void Accept();
  void Pump(Conn& c);
  void Close(int client_fd);

  const Options options_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  grpc::Server* server_ = nullptr;
  std::atomic<bool> stop_{false};
  std::map<int, std::unique_ptr<Conn>> conns_;  // by client descriptor; the loop's own
  mutable std::mutex peers_mu_;                 // guards peers_
  std::map<std::string, std::string> peers_;    // gRPC's peer name to the client's
  std::thread thread_;
};

}  // namespace sentrel::platform::grpcserver
