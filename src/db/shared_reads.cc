/*
 * Lets overlapping passes reuse one another's reads. ReadAny looks up the entry for a server and
 * key under mu_, then takes its value, waits on done_ for it, or installs an entry of its own and
 * runs the read unlocked. Pass starts decide which entries are fresh enough, and EndPass drops the
 * done ones that no remaining pass can use.
 */
#include "db/shared_reads.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace sentrel::db {

SharedReads::Pass& SharedReads::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // Ends the pass held so far; otherwise its start would stay in passes_ and keep old reads
    // alive.
    End();
    reads_ = std::exchange(other.reads_, nullptr);
    id_ = other.id_;
    since_ = other.since_;
  }
  return *this;
}

void SharedReads::Pass::End() {
  // Nulled before the call, so a pass that was ended or moved from does nothing when destroyed.
  if (reads_ != nullptr) std::exchange(reads_, nullptr)->EndPass(id_);
}

SharedReads::Pass SharedReads::BeginPass() {
  std::lock_guard lock(mu_);
  const uint64_t id = next_pass_++;
  const TimePoint now = SteadyClock::now();
  passes_.emplace(id, now);
  return Pass(this, id, now);
}

size_t SharedReads::Kept() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Server& s : servers_) n += s.entries.size();
  return n;
}

SharedReads::Server& SharedReads::ServerOf(const ConnConfig& settings) {
  for (Server& s : servers_) {
    if (s.settings == settings) return s;
  }
  // The reference lasts only until servers_ next grows or shrinks, so callers look it up again
  // after each time mu_ was released.
  return servers_.emplace_back(Server{settings, {}});
}

std::shared_ptr<const void> SharedReads::ReadAny(
    const Context& ctx, const Pass& pass, const ConnConfig& server, const std::string& key,
    const std::function<std::shared_ptr<const void>()>& read) {
  if (pass.reads_ != this) return read();  // no pass of ours: nothing to share
  const ConnConfig settings = server.ServerSettings();
  std::shared_ptr<Entry> mine;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      std::map<std::string, std::shared_ptr<Entry>>& entries = ServerOf(settings).entries;
      auto it = entries.find(key);
      if (it == entries.end() || it->second->started < pass.since_) {
        // Replaces an entry too old for this pass, even one under way; callers already waiting on
        // that one still hold it through their shared_ptr.
        mine = std::make_shared<Entry>(Entry{.started = SteadyClock::now()});
        entries[key] = mine;
        break;
      }
      std::shared_ptr<Entry> e = it->second;
      if (e->done) return e->value;
      // Under way: its outcome, or its failure (the entry is gone then).
      WaitUntil(ctx, done_, lock, [&] {
        auto now = ServerOf(settings).entries.find(key);
        return e->done || now == ServerOf(settings).entries.end() || now->second != e;
      });
      // Checked before the value: a context that ended during the wait throws even if the read has
      // just finished.
      ctx.ThrowIfDone();
      if (e->done) return e->value;
    }
  }
  std::shared_ptr<const void> value;
  try {
    value = read();
  } catch (...) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::shared_ptr<Entry>>& entries = ServerOf(settings).entries;
    auto it = entries.find(key);
    // A newer pass may have put its own entry under this key meanwhile, and that one must stay.
    if (it != entries.end() && it->second == mine) entries.erase(it);
    done_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mu_);
    mine->value = value;
    mine->done = true;
  }
  done_.notify_all();
  return value;
}

void SharedReads::EndPass(uint64_t id) {
  std::lock_guard lock(mu_);
  passes_.erase(id);
  // A done read serves only passes that began no later than its start.
  std::optional<TimePoint> oldest;
  // With passes begun at 10 and 20, the bound is 10 and a done read started at 15 stays; once the
  // first pass ends the bound is 20 and it goes.
  for (const auto& [_, since] : passes_) oldest = std::min(oldest.value_or(since), since);
  for (Server& s : servers_) {
    std::erase_if(s.entries, [&](const auto& kv) {
      return kv.second->done && (!oldest || kv.second->started < *oldest);
    });
  }
  std::erase_if(servers_, [](const Server& s) { return s.entries.empty(); });
}

}  // namespace sentrel::db
