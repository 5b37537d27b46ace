// Peers that never answer, for tests of clients' deadlines and of refused
// connections.
#pragma once

#include <string>
#include <vector>

namespace sentrel::testing {

// A TCP listener on 127.0.0.1 that never answers: the kernel completes
// connections (up to its backlog), which then wait for an answer that never
// comes. The port stays taken while the object lives.
class SilentListener {
 public:
  // Throws std::runtime_error when the socket cannot be set up.
  SilentListener() : SilentListener("127.0.0.1", 0) {}
  // The same on `address` (IPv4 or IPv6, numeric) and `port` (0: a free one).
  SilentListener(const std::string& address, int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

  // Accepts the next connection and reads the request head sent on it, so
  // that its client now waits for the answer; false when that does not come
  // within 20 s. The connection stays open and silent while the object lives.
  bool WaitForRequest();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port on which nothing listens, where connections are refused:
// the port of a silent listener that has just closed.
int ClosedLoopbackPort();

}  // namespace sentrel::testing
