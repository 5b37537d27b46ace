// Peers that never answer, for tests of clients' deadlines and of refused
// connections.
#pragma once

namespace sentrel::testing {

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes
// connections (up to its backlog), which then wait for an answer that never
// comes. The port stays taken while the object lives.
class SilentListener {
 public:
  // Throws std::runtime_error when the socket cannot be set up.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens, where connections are refused:
// the port of a silent listener that has just closed.
int ClosedLoopbackPort();

}  // namespace sentrel::testing
