// Catalog reads that the periodic passes of several monitored databases on
// one PostgreSQL server share, so that a server with N monitored databases
// is read N times per round instead of N times per database.
//
// Each database's pass still reads the whole server (every database it
// lists) and sends what it found as before; what is shared is the read
// itself. A pass marks its start with `BeginPass`; a read it asks for (named
// by the server's connection settings and a key, e.g. "tables bench_0001")
// is served by a read of the same server and key that started at or after
// that start, whether it is still under way (the caller waits for it) or
// done. Otherwise the caller makes the read itself, and later passes may
// use it. So every pass sees each database as it was at some moment of that
// pass, as a read of its own would: sharing changes when the server is
// read, never what a pass may report. A read that fails is shared with no
// one: each caller waiting for it then reads for itself (and meets its own
// error).
//
// A server is named by its connection settings less the database and the
// application name (hosts, login, TLS, parameters), so logins with other
// privileges never share. Done reads are kept while a pass under way may
// still use them: once every pass that began before a read's start has
// ended, it is dropped. At most one read per server and key is kept.
//
// Thread-safety: every member may be called from any thread. A read runs on
// the caller's thread, outside the lock; its waiters honour their Context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "db/dsn.h"

namespace sentrel::db {

class SharedReads {
 public:
  // One pass, from BeginPass until it is destroyed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept { *this = std::move(other); }
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { End(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const { return reads_ != nullptr; }

   private:
    friend class SharedReads;
    Pass(SharedReads* reads, uint64_t id, TimePoint since)
        : reads_(reads), id_(id), since_(since) {}
    void End();

    SharedReads* reads_ = nullptr;
    uint64_t id_ = 0;
    TimePoint since_{};
  };

  SharedReads() = default;
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // Starts a pass now. The object must outlive the Pass.
  Pass BeginPass();

  // What `read` returns for `key` on the server of `server`, as described
  // above. Throws what `read` throws, or the Context's error while waiting.
  template <typename T>
  std::shared_ptr<const T> Read(const Context& ctx, const Pass& pass, const ConnConfig& server,
                                const std::string& key, const std::function<T()>& read) {
    return std::static_pointer_cast<const T>(ReadAny(
        ctx, pass, server, key,
        [&]() -> std::shared_ptr<const void> { return std::make_shared<const T>(read()); }));
  }

  // The reads kept (done or under way), for tests.
  size_t Kept() const;

 private:
  struct Entry {
    TimePoint started;
    bool done = false;
    std::shared_ptr<const void> value;  // once done
  };
  struct Server {
    ConnConfig settings;  // database and application name cleared
    std::map<std::string, std::shared_ptr<Entry>> entries;
  };

  std::shared_ptr<const void> ReadAny(const Context& ctx, const Pass& pass,
                                      const ConnConfig& server, const std::string& key,
                                      const std::function<std::shared_ptr<const void>()>& read);
  // mu_ held.
  Server& ServerOf(const ConnConfig& settings);
  void EndPass(uint64_t id);

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable_any done_;
  std::vector<Server> servers_;
  std::map<uint64_t, TimePoint> passes_;  // under way: id -> start
  uint64_t next_pass_ = 1;
};

}  // namespace sentrel::db
