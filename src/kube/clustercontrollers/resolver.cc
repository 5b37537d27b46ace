/*
 * Passes each lookup from the calling thread to the worker in a shared Lookup record. LookupHost
 * queues the record and waits; Work takes it from the front, runs the lookup without the lock,
 * stores the result and wakes the waiters. Both sides hold the record by shared pointer, so the
 * worker can still fill it in after the caller has given up.
 */
#include "kube/clustercontrollers/resolver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

namespace sentrel::kube::clustercontrollers {

struct SystemResolver::Lookup {
  std::string host;
  bool done = false;
  std::vector<std::string> addresses;
  std::string error;
};

namespace {

std::string AddressTextOf(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::vector<std::string> GetAddrInfo(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo returns an entry per type, and each address would be listed
  // several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Error(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string text = AddressTextOf(ai->ai_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeaddrinfo(res);
  return out;
}

SystemResolver::SystemResolver(Duration timeout, LookupFunc lookup)
    : timeout_(timeout),
      lookup_(std::move(lookup)),
      worker_([this](std::stop_token stop) { Work(stop); }) {}

SystemResolver::~SystemResolver() {
  worker_.request_stop();
  worker_.join();
}

void SystemResolver::Work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
    std::shared_ptr<Lookup> lookup = queue_.front();
    queue_.pop_front();
    // The lock is released during the lookup so that callers can still queue, time out or be
    // cancelled.
    lock.unlock();
    std::vector<std::string> addresses;
    std::string error;
    try {
      addresses = lookup_(lookup->host);
    } catch (const std::exception& e) {
      error = e.what();
      // An empty error means success to LookupHost, so an exception without text needs one.
      if (error.empty()) error = "lookup " + lookup->host + " failed";
    }
    lock.lock();
    lookup->addresses = std::move(addresses);
    lookup->error = std::move(error);
    lookup->done = true;
    // Callers and the worker wait on the same condition variable; waking just one could pick the
    // wrong thread.
    cv_.notify_all();
  }
}

std::vector<std::string> SystemResolver::LookupHost(const Context& ctx, const std::string& host) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  std::unique_lock lock(mu_);
  // The running lookup has left the queue, so 16 can wait besides it.
  if (queue_.size() >= kMaxQueuedLookups) {
    throw Error(fmt::format("lookup {}: too many lookups in progress", host));
  }
  queue_.push_back(lookup);
  cv_.notify_all();
  bool done =
      WaitUntil(ctx, cv_, lock, SteadyClock::now() + timeout_, [&] { return lookup->done; });
  if (!done) {
    // Not handed to the worker yet: take it back.
    std::erase(queue_, lookup);
    // A cancelled caller gets its Context's error, not the timeout text.
    ctx.ThrowIfDone();
    throw Error(fmt::format("lookup {}: no answer within {}", host, FormatDuration(timeout_)));
  }
  if (!lookup->error.empty()) throw Error(lookup->error);
  return lookup->addresses;
}

}  // namespace sentrel::kube::clustercontrollers
