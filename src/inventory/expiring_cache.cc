/*
 * Every operation first drops what has expired, under the lock, collecting the keys in a local
 * list, then does its own work. It hands the list to the callback only after the lock's scope has
 * closed. There is no background task, so expiry is noticed only when some operation runs.
 */
#include "inventory/expiring_cache.h"

namespace sentrel::inventory {

namespace {
constexpr Duration kExpiringCacheForever = std::chrono::hours(24 * 365 * 10);
}  // namespace

ExpiringCache::ExpiringCache(Duration lifetime, EvictionCallback on_evict, Clock& clock)
    : lifetime_(lifetime > Duration::zero() ? lifetime : kExpiringCacheForever),
      on_evict_(std::move(on_evict)),
      clock_(clock) {}

void ExpiringCache::ExpireLocked(std::vector<std::string>& evicted) {
  const TimePoint now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The end is exclusive: an entry stored at 0 with a lifetime of 10 minutes is already gone at
    // minute 10.
    if (it->second.expires <= now) {
      evicted.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ExpiringCache::Notify(const std::vector<std::string>& evicted) const {
  if (!on_evict_) return;
  for (const std::string& key : evicted) on_evict_(key);
}

std::optional<std::string> ExpiringCache::Get(const std::string& key) {
  std::vector<std::string> evicted;
  std::optional<std::string> out;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(evicted);
    if (auto it = entries_.find(key); it != entries_.end()) out = it->second.value;
  }
  Notify(evicted);
  return out;
}

void ExpiringCache::Set(const std::string& key, std::string value) {
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(evicted);
    // Overwriting a live entry restarts its lifetime and reports nothing; an expired one was
    // reported just above.
    entries_.insert_or_assign(key, Entry{std::move(value), clock_.Now() + lifetime_});
  }
  Notify(evicted);
}

void ExpiringCache::Remove(const std::string& key) {
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(evicted);
    // A key that has just expired is no longer in the map, so it is not reported twice.
    if (entries_.erase(key) != 0) evicted.push_back(key);
  }
  Notify(evicted);
}

void ExpiringCache::RetainOnly(const std::set<std::string>& keep) {
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(evicted);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep.count(it->first) == 0) {
        evicted.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Notify(evicted);
}

void ExpiringCache::Sweep() {
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    ExpireLocked(evicted);
  }
  Notify(evicted);
}

size_t ExpiringCache::Size() {
  // Sweep takes `mu_` itself and the mutex is not recursive, so it must finish before the lock
  // below.
  Sweep();
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace sentrel::inventory
