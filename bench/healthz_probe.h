// One /healthz probe on a connection the caller opened, for the benchmarks
// that measure the probe servers under hostile peers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace sentrel::bench {

// Sends the probe on `fd` (non-blocking, connected or connecting) and reads
// the answer: the time since `start` in ms, or a negative number when no 200
// came before `deadline`. Closes `fd`.
inline double ProbeHealthz(int fd, std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
  std::string got;
  bool sent = false;
  while (Clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, static_cast<short>(sent ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, std::max(left, 1)) != 1) continue;
    if (!sent) {
      sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size());
      if (!sent) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n\r\nok") != std::string::npos) break;
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find("\r\n\r\nok") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace sentrel::bench
