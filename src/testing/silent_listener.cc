#include "testing/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sentrel::testing {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("silent listener: " + error);
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : accepted_) ::close(fd);
  ::close(fd_);
}

bool SilentListener::WaitForRequest() {
  constexpr int kLimitMs = 20000;
  pollfd listening{fd_, POLLIN, 0};
  if (::poll(&listening, 1, kLimitMs) != 1) return false;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  accepted_.push_back(fd);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd conn{fd, POLLIN, 0};
    if (::poll(&conn, 1, kLimitMs) != 1) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int ClosedLoopbackPort() { return SilentListener().port(); }

}  // namespace sentrel::testing
