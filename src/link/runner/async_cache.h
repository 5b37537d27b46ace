// The results of asynchronous SQL requests, by request message id, so that a
// repeated request is answered without running the statement again.
//
// Least recently used, `capacity` entries (50 on the runner). An entry is
// pending while its statement runs and holds the finished result afterwards.
// Every lookup counts as a use; adding a key beyond the capacity evicts the
// least recently used one (a pending one too: its result is added back when
// it finishes).
//
// Thread-safety: every operation locks the cache.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::link::runner {

class AsyncResultCache {
 public:
  static constexpr size_t kCapacity = 50;

  explicit AsyncResultCache(size_t capacity = kCapacity) : capacity_(capacity) {}

  struct Lookup {
    bool found = false;
    // Set when the request has finished; empty while it is pending.
    std::optional<sentrel_stream::v1::SQLMessageResponseMessage> result;
  };
  Lookup Get(const std::string& key);

  void SetPending(const std::string& key);
  void Store(const std::string& key, sentrel_stream::v1::SQLMessageResponseMessage result);
  void Remove(const std::string& key);
  size_t Size() const;

 private:
  using Value = std::optional<sentrel_stream::v1::SQLMessageResponseMessage>;
  struct Entry {
    std::string key;
    Value value;
  };
  void PutLocked(const std::string& key, Value value);

  const size_t capacity_;
  mutable std::mutex mu_;   // guards order_ and index_
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace sentrel::link::runner
