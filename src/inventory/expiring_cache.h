// A map from text to text whose entries expire a fixed time after they were
// stored, on an injectable clock. An expired entry counts as absent at once
// and is removed at the next operation on the cache (or `Sweep`); every
// removal, by expiry or explicitly, calls the eviction callback with the
// key, outside the cache's lock (so the callback may use the cache).
//
// Thread-safety: every operation may be called from any thread; `mu_`
// guards the entries.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"

namespace sentrel::inventory {

class ExpiringCache {
 public:
  using EvictionCallback = std::function<void(const std::string& key)>;

  // A non-positive `lifetime` stores entries for ten years.
  ExpiringCache(Duration lifetime, EvictionCallback on_evict, Clock& clock = RealClock());

  std::optional<std::string> Get(const std::string& key);
  void Set(const std::string& key, std::string value);
  void Remove(const std::string& key);
  // Removes every entry whose key is not in `keep`.
  void RetainOnly(const std::set<std::string>& keep);
  // Removes the expired entries.
  void Sweep();
  size_t Size();

  Duration lifetime() const { return lifetime_; }

 private:
  struct Entry {
    std::string value;
    TimePoint expires;
  };
  // Moves the expired entries' keys into `evicted`; `mu_` held.
  void ExpireLocked(std::vector<std::string>& evicted);
  void Notify(const std::vector<std::string>& evicted) const;

  const Duration lifetime_;
  const EvictionCallback on_evict_;
  Clock& clock_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace sentrel::inventory
