// The results of asynchronous SQL requests, by request message id, so that a
// repeated request is answered without running the statement again.
//
// Least recently used, `capacity` entries (50 on the runner). An entry is
// pending while its statement runs (or waits its turn) and holds the
// finished result afterwards, in its wire form (the encoded bytes of its
// SQLMessageResponseMessage), once: the copy that was sent comes back to
// be held. Every lookup counts as a use; adding a key beyond the capacity
// evicts the least recently used one (a pending one too: its result is added
// back when it finishes).
//
// The finished results of every cache that shares one `AsyncCacheLedger`
// (the runners of the process) hold at most its bytes together: past them
// the least recently used result of any of those caches is dropped, and its
// entry stays as a small marker, "finished, result not held", so that a
// repeated request is told so instead of running its statement a second time.
//
// Thread-safety: every operation locks the ledger, one lock for all the
// caches that share it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace sentrel::link::runner {

class AsyncResultCache;

// The bytes of finished results that the caches sharing it hold.
class AsyncCacheLedger {
 public:
  explicit AsyncCacheLedger(size_t capacity_bytes) : capacity_(capacity_bytes) {}
  AsyncCacheLedger(const AsyncCacheLedger&) = delete;
  AsyncCacheLedger& operator=(const AsyncCacheLedger&) = delete;

  size_t capacity() const { return capacity_; }
  size_t held() const;

 private:
  friend class AsyncResultCache;
  struct Held {
    AsyncResultCache* cache;
    std::string key;
    size_t bytes;
  };
  // Holds mu_: drops least recently used results until the rest fit.
  void TrimLocked();

  const size_t capacity_;
  // Guards what follows and the entries of every cache that shares the ledger.
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::list<Held> lru_;  // the held results of all caches, most recently used first
};

class AsyncResultCache {
 public:
  static constexpr size_t kCapacity = 50;

  // `ledger` null: a ledger of its own without a byte bound.
  explicit AsyncResultCache(size_t capacity = kCapacity,
                            std::shared_ptr<AsyncCacheLedger> ledger = nullptr);
  ~AsyncResultCache();
  AsyncResultCache(const AsyncResultCache&) = delete;
  AsyncResultCache& operator=(const AsyncResultCache&) = delete;

  // Shares `ledger`; only before the first entry.
  void set_ledger(std::shared_ptr<AsyncCacheLedger> ledger);

  enum class State {
    kAbsent,   // never seen, evicted, or failed
    kPending,  // running or waiting its turn
    kHeld,     // finished; `result` holds a copy of it
    kDropped,  // finished, result not held
  };
  struct Lookup {
    State state = State::kAbsent;
    std::optional<std::string> result;  // the encoded result, with kHeld
  };
  Lookup Get(const std::string& key);

  void SetPending(const std::string& key);
  // The finished result of `key`, in its wire form; held while the ledger
  // allows.
  void Store(const std::string& key, std::string encoded);
  void Remove(const std::string& key);
  size_t Size() const;

 private:
  friend class AsyncCacheLedger;
  struct Entry {
    std::string key;
    State state = State::kPending;
    std::string result;
    std::list<AsyncCacheLedger::Held>::iterator held;  // with kHeld
  };
  // Hold ledger_->mu_.
  void PutLocked(const std::string& key, State state, std::string result);
  void EraseLocked(std::list<Entry>::iterator it);
  void ReleaseHeldLocked(Entry& entry);

  const size_t capacity_;
  std::shared_ptr<AsyncCacheLedger> ledger_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace sentrel::link::runner
