// The rule by which a server of many peers bounds its open connections: a
// cap on all of them and a share for one peer address, so that a client
// that opens connections as fast as it can takes only its own share and
// leaves room to every other address. Shared by the HTTP servers and the
// plaintext gRPC ports' front, which apply it at accept.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace sentrel::platform::http {

struct ConnectionCaps {
  // Open connections (at least one is always admitted).
  size_t max_connections = 512;
  // Open connections of one peer address (0: only `max_connections`).
  size_t max_connections_per_peer = 64;
};

enum class Admission {
  kAdmit,
  // The new connection's address holds its share.
  kPeerAtCap,
  // All connections together are at the cap.
  kAtCap,
};

// Whether a new connection fits, with `open` connections open in all and
// `of_peer` of them from the new one's address. The share is judged first:
// a peer at its share may only ever displace its own.
Admission Admit(const ConnectionCaps& caps, size_t open, size_t of_peer);

// The address of a peer, as text ("192.0.2.1", "2001:db8::1"), with IPv4
// addresses mapped into IPv6 written as IPv4 ones: the key of its share.
std::string PeerAddress(const sockaddr_storage& addr);

// Whether a limit's warning is due (none within the last minute); marks it
// given when it is.
bool CapLogDue(std::chrono::steady_clock::time_point& last,
               std::chrono::steady_clock::time_point now);

}  // namespace sentrel::platform::http
