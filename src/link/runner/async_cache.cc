#include "link/runner/async_cache.h"

namespace sentrel::link::runner {

AsyncResultCache::Lookup AsyncResultCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  order_.splice(order_.begin(), order_, it->second);
  return {.found = true, .result = it->second->value};
}

void AsyncResultCache::SetPending(const std::string& key) {
  std::lock_guard lock(mu_);
  PutLocked(key, std::nullopt);
}

void AsyncResultCache::Store(const std::string& key,
                             sentrel_stream::v1::SQLMessageResponseMessage result) {
  std::lock_guard lock(mu_);
  PutLocked(key, std::move(result));
}

void AsyncResultCache::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

size_t AsyncResultCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void AsyncResultCache::PutLocked(const std::string& key, Value value) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->value = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front({key, std::move(value)});
  index_[key] = order_.begin();
  while (order_.size() > capacity_) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

}  // namespace sentrel::link::runner
