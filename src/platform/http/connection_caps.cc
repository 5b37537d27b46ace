#include "platform/http/connection_caps.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace sentrel::platform::http {

namespace {

constexpr std::chrono::seconds kCapLogInterval{60};

}  // namespace

Admission Admit(const ConnectionCaps& caps, size_t open, size_t of_peer) {
  if (caps.max_connections_per_peer > 0 && of_peer >= caps.max_connections_per_peer) {
    return Admission::kPeerAtCap;
  }
  if (open >= std::max<size_t>(1, caps.max_connections)) return Admission::kAtCap;
  return Admission::kAdmit;
}

std::string PeerAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

bool CapLogDue(std::chrono::steady_clock::time_point& last,
               std::chrono::steady_clock::time_point now) {
  if (last != std::chrono::steady_clock::time_point() && now - last < kCapLogInterval) {
    return false;
  }
  last = now;
  return true;
}

}  // namespace sentrel::platform::http
