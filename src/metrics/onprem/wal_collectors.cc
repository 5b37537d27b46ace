/*
 * Decides which on-host collectors a node gets. WalCollectors asks IsLocal whether the DSN leads
 * to this machine and builds the volume collector only then; the WAL statistics collector is tried
 * in either case. IsLocal parses the DSN, resolves its first host through the given resolver and
 * tests the first address for loopback. Standard exceptions from building a collector are logged,
 * so the caller may get a shorter or even an empty list.
 */
#include "metrics/onprem/wal_collectors.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/error.h"
#include "db/dsn.h"
#include "log/log.h"
#include "metrics/onprem/wal_stats_collector.h"

namespace sentrel::metrics::onprem {
namespace {

bool IsLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Byte 12 is the first byte of the embedded IPv4 address, 127 in ::ffff:127.0.0.1.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::vector<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool IsLocal(std::string_view dsn, const Resolver& resolve) {
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (...) {
    throw Wrap("failed to parse DSN");
  }
  std::string host = config.hosts.empty() ? std::string() : config.hosts.front().host;
  // Neither case needs a lookup, since a Unix socket is on this machine by nature.
  if (host.empty() || host.starts_with('/')) return true;
  std::vector<std::string> addresses;
  try {
    addresses = resolve(host);
  } catch (...) {
    throw Wrap("failed to resolve hostname");
  }
  if (addresses.empty()) throw Error("failed to resolve hostname");
  return IsLoopback(addresses.front());
}

std::vector<std::shared_ptr<platform::prom::Collector>> WalCollectors(
    const Context& ctx, std::string_view dsn, const std::string& cluster_id,
    const std::string& resource_id, const std::string& project_id, WalCollectorsOptions options) {
  std::vector<std::shared_ptr<platform::prom::Collector>> out;
  // Volumes can only be measured on the machine that holds them.
  try {
    // An exception from IsLocal ends in the catch below as well, so a host that does not resolve
    // costs only the volume collector.
    if (IsLocal(dsn, options.resolve)) {
      log::Info().Str("resource_id", resource_id).Msg("starting WAL volume metrics collector");
      out.push_back(NewVolumeCollector(ctx, dsn, cluster_id, resource_id, project_id,
                                       std::move(options.volume)));
    } else {
      log::Info()
          .Str("resource_id", resource_id)
          .Msg("database is not local, skipping WAL volume metrics collector");
    }
  } catch (const std::exception& e) {
    log::Warn()
        .Err(e)
        .Str("resource_id", resource_id)
        .Msg("failed to create WAL volume collector, skipping");
  }
  log::Info().Str("resource_id", resource_id).Msg("starting WAL stats metrics collector");
  // A try block of its own keeps a failure here from dropping the volume collector already in the
  // list.
  try {
    out.push_back(NewWalStatsCollector(ctx, dsn, cluster_id, resource_id, project_id));
  } catch (const std::exception& e) {
    log::Warn()
        .Err(e)
        .Str("resource_id", resource_id)
        .Msg("failed to create WAL stats collector, skipping");
  }
  return out;
}

}  // namespace sentrel::metrics::onprem
