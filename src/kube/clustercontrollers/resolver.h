// Name resolution for the external-service controller: all addresses of a
// host name, as text.
//
// `SystemResolver` runs getaddrinfo on one worker thread that it owns and
// makes every caller wait at most its time limit (or until the caller's
// Context ends): a lookup that hangs costs its caller the limit, never the
// controller's worker for ever. Lookups queue behind the worker (at most
// `kMaxQueuedLookups`; beyond that a lookup fails at once). A lookup that
// outlived its caller still finishes on the worker, and the destructor waits
// for the one in progress.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace sentrel::kube::clustercontrollers {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host` (IPv4 and IPv6) in the resolver's order; an
  // empty list when the name has none. Throws Error when the lookup fails or
  // takes longer than the resolver allows.
  virtual std::vector<std::string> LookupHost(const Context& ctx, const std::string& host) = 0;
};

// getaddrinfo: every address of `host` as text; throws Error on failure.
std::vector<std::string> GetAddrInfo(const std::string& host);

class SystemResolver : public Resolver {
 public:
  static constexpr size_t kMaxQueuedLookups = 16;
  // Runs on the worker; throws Error on failure.
  using LookupFunc = std::function<std::vector<std::string>(const std::string& host)>;

  explicit SystemResolver(Duration timeout = std::chrono::seconds(5),
                          LookupFunc lookup = GetAddrInfo);
  ~SystemResolver() override;
  SystemResolver(const SystemResolver&) = delete;
  SystemResolver& operator=(const SystemResolver&) = delete;

  std::vector<std::string> LookupHost(const Context& ctx, const std::string& host) override;

 private:
  struct Lookup;
  void Work(std::stop_token stop);

  const Duration timeout_;
  const LookupFunc lookup_;
  std::mutex mu_;  // guards queue_ and every Lookup's result
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  std::jthread worker_;
};

}  // namespace sentrel::kube::clustercontrollers
