/*
 * Opens a listening TCP socket that takes connections and never writes to them, leaving the client
 * to its own deadline. The constructor binds and learns the port; WaitForRequest then accepts one
 * connection and reads its request head. Accepted descriptors stay in accepted_ until the
 * destructor, since closing one earlier would end the client's wait.
 */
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

SilentListener::SilentListener(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    throw std::runtime_error("silent listener: not a numeric address: " + address);
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // With port 0 the kernel picks a port at bind, and getsockname writes it into storage, where
  // port_ is read from below.
  if (::bind(fd_, addr, len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, addr, &len) != 0) {
    // Taken before close, which may change errno.
    std::string error = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("silent listener: " + error);
  }
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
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
  // The blank line may be split between two reads, so all the text gathered so far is searched.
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

// The temporary lives until the end of the full expression, so the port is read before the
// destructor gives it up.
int ClosedLoopbackPort() { return SilentListener().port(); }

}  // namespace sentrel::testing
