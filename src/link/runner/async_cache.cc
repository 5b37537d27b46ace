#include "link/runner/async_cache.h"

#include <cstdint>

namespace sentrel::link::runner {

size_t AsyncCacheLedger::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void AsyncCacheLedger::TrimLocked() {
  while (held_ > capacity_ && !lru_.empty()) {
    Held& last = lru_.back();
    auto it = last.cache->index_.find(last.key);
    if (it == last.cache->index_.end()) {
      held_ -= last.bytes;
      lru_.pop_back();
      continue;
    }
    AsyncResultCache::Entry& entry = *it->second;
    last.cache->ReleaseHeldLocked(entry);
    entry.state = AsyncResultCache::State::kDropped;
  }
}

AsyncResultCache::AsyncResultCache(size_t capacity, std::shared_ptr<AsyncCacheLedger> ledger)
    : capacity_(capacity),
      ledger_(ledger ? std::move(ledger) : std::make_shared<AsyncCacheLedger>(SIZE_MAX)) {}

AsyncResultCache::~AsyncResultCache() {
  std::lock_guard lock(ledger_->mu_);
  for (Entry& e : order_) ReleaseHeldLocked(e);
}

void AsyncResultCache::set_ledger(std::shared_ptr<AsyncCacheLedger> ledger) {
  if (ledger) ledger_ = std::move(ledger);
}

AsyncResultCache::Lookup AsyncResultCache::Get(const std::string& key) {
  std::lock_guard lock(ledger_->mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  order_.splice(order_.begin(), order_, it->second);
  Entry& e = *it->second;
  Lookup out{.state = e.state};
  if (e.state == State::kHeld) {
    out.result = e.result;
    ledger_->lru_.splice(ledger_->lru_.begin(), ledger_->lru_, e.held);
  }
  return out;
}

void AsyncResultCache::SetPending(const std::string& key) {
  std::lock_guard lock(ledger_->mu_);
  PutLocked(key, State::kPending, {});
}

void AsyncResultCache::Store(const std::string& key, std::string encoded) {
  std::lock_guard lock(ledger_->mu_);
  // One that could never be held takes nothing from the others.
  if (encoded.size() > ledger_->capacity_) return PutLocked(key, State::kDropped, {});
  PutLocked(key, State::kHeld, std::move(encoded));
  ledger_->TrimLocked();
}

void AsyncResultCache::Remove(const std::string& key) {
  std::lock_guard lock(ledger_->mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  EraseLocked(it->second);
}

size_t AsyncResultCache::Size() const {
  std::lock_guard lock(ledger_->mu_);
  return order_.size();
}

void AsyncResultCache::ReleaseHeldLocked(Entry& entry) {
  if (entry.state != State::kHeld) return;
  ledger_->held_ -= entry.held->bytes;
  ledger_->lru_.erase(entry.held);
  // Its memory goes now, not when the entry is reused.
  std::string().swap(entry.result);
}

void AsyncResultCache::EraseLocked(std::list<Entry>::iterator it) {
  ReleaseHeldLocked(*it);
  index_.erase(it->key);
  order_.erase(it);
}

void AsyncResultCache::PutLocked(const std::string& key, State state, std::string result) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    order_.push_front({.key = key});
    it = index_.emplace(key, order_.begin()).first;
  } else {
    order_.splice(order_.begin(), order_, it->second);
    ReleaseHeldLocked(*it->second);
  }
  Entry& e = *it->second;
  e.state = state;
  if (state == State::kHeld) {
    e.result = std::move(result);
    ledger_->lru_.push_front({this, key, e.result.size()});
    ledger_->held_ += e.result.size();
    e.held = ledger_->lru_.begin();
  }
  while (order_.size() > capacity_) EraseLocked(std::prev(order_.end()));
}

}  // namespace sentrel::link::runner
