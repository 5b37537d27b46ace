// The per-database change cache of AI-extension resources (models,
// pipelines).
//
// The collector loop hands the cache each database's complete list of
// resources (`Upsert`) and forgets databases that went away (`ForgetDB`);
// the owning manager then asks for the pending changes (`Delta`), reports
// them, and commits them (`CommitDelta`). Reads of single resources (`Get`)
// come from any task.
//
// An entry's state moves like this (rows: state before; columns: what
// happens to it):
//
//   state     Upsert: present, changed   present, equal   absent    CommitDelta
//   new       new (resource replaced)    new              deleted   synced
//   updated   updated (replaced)         updated          deleted   synced
//   deleted   updated (replaced)         deleted          deleted   removed
//   synced    updated (replaced)         synced           deleted   synced
//
// A forgotten database reports every entry deleted until an `Upsert` of it
// clears the mark, and is removed at the next commit; so is a database left
// without entries. A delta that is not committed is produced again, with
// what changed meanwhile, on the next pass.
//
// Resources are held as shared, read-only messages: nothing is copied, and
// nothing may change a message after it was handed in. Two resources are
// equal when they are equal as messages (every field, list elements in
// order). The key of a resource within its database is its `name()`.
//
// Thread-safety: every operation holds the cache's mutex for its whole run.
// `Delta` and `CommitDelta` are two calls; the collector loop is their only
// caller, so nothing changes in between.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace sentrel::ai {

enum class EntryState { kNew = 0, kUpdated = 1, kDeleted = 2, kSynced = 3 };

// The action of an update: "updated" or "deleted".
using ActionType = std::string_view;
inline constexpr ActionType kActionUpdated = "updated";
inline constexpr ActionType kActionDeleted = "deleted";

template <typename Ref>
struct Update {
  ActionType action;
  Ref ref;
};

namespace internal {
// Message equality (protobuf's differencer), kept out of this header.
bool MessagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);
}  // namespace internal

template <typename R, typename Ref>
class Cache {
 public:
  using ResourcePtr = std::shared_ptr<const R>;
  // Builds the reference of an update from the resource and database names.
  using RefBuilder = std::function<Ref(const std::string& name, const std::string& database)>;

  explicit Cache(RefBuilder new_ref) : new_ref_(std::move(new_ref)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Merges the complete list of a database's resources; when two share a
  // name, the later one counts.
  void Upsert(const std::string& database, const std::vector<ResourcePtr>& resources) {
    std::lock_guard lock(mu_);
    std::unordered_map<std::string_view, const ResourcePtr*> incoming;
    incoming.reserve(resources.size());
    for (const ResourcePtr& r : resources) incoming.insert_or_assign(r->name(), &r);

    CachedDB& db = data_[database];
    for (auto& [name, e] : db.entries) {
      auto it = incoming.find(name);
      if (it == incoming.end()) {
        e.state = EntryState::kDeleted;
      } else if (!internal::MessagesEqual(*e.resource, **it->second)) {
        e.resource = *it->second;
        if (e.state != EntryState::kNew) e.state = EntryState::kUpdated;
      }
    }
    db.deleted = false;
    for (const auto& [name, r] : incoming) {
      db.entries.try_emplace(std::string(name), Entry{*r, EntryState::kNew});
    }
  }

  // The pending changes: new and updated entries as "updated", deleted ones
  // (every entry of a forgotten database) as "deleted", and with `full`
  // synced ones as "updated" too. Changes nothing.
  std::vector<Update<Ref>> Delta(bool full) const {
    std::lock_guard lock(mu_);
    std::vector<Update<Ref>> out;
    for (const auto& [database, db] : data_) {
      for (const auto& [name, e] : db.entries) {
        EntryState state = db.deleted ? EntryState::kDeleted : e.state;
        switch (state) {
          case EntryState::kNew:
          case EntryState::kUpdated:
            out.push_back({kActionUpdated, new_ref_(name, database)});
            break;
          case EntryState::kDeleted:
            out.push_back({kActionDeleted, new_ref_(name, database)});
            break;
          case EntryState::kSynced:
            if (full) out.push_back({kActionUpdated, new_ref_(name, database)});
            break;
        }
      }
    }
    return out;
  }

  // Applies a reported delta: forgotten databases and deleted entries go,
  // the rest is synced, databases left empty go.
  void CommitDelta() {
    std::lock_guard lock(mu_);
    for (auto db = data_.begin(); db != data_.end();) {
      if (!db->second.deleted) {
        auto& entries = db->second.entries;
        for (auto e = entries.begin(); e != entries.end();) {
          if (e->second.state == EntryState::kDeleted) {
            e = entries.erase(e);
          } else {
            e->second.state = EntryState::kSynced;
            ++e;
          }
        }
      }
      if (db->second.deleted || db->second.entries.empty()) {
        db = data_.erase(db);
      } else {
        ++db;
      }
    }
  }

  // Marks a cached database deleted; an unknown name is ignored.
  void ForgetDB(const std::string& database) {
    std::lock_guard lock(mu_);
    auto it = data_.find(database);
    if (it != data_.end()) it->second.deleted = true;
  }

  // The cached databases not marked deleted, in no fixed order.
  std::vector<std::string> SourceDBs() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [database, db] : data_) {
      if (!db.deleted) out.push_back(database);
    }
    return out;
  }

  // The live resource of that name, or null.
  ResourcePtr Get(std::string_view name, std::string_view database) const {
    std::lock_guard lock(mu_);
    auto db = data_.find(std::string(database));
    if (db == data_.end() || db->second.deleted) return nullptr;
    auto e = db->second.entries.find(std::string(name));
    if (e == db->second.entries.end() || e->second.state == EntryState::kDeleted) return nullptr;
    return e->second.resource;
  }

  // Every live resource, in no fixed order.
  std::vector<ResourcePtr> List() const {
    std::lock_guard lock(mu_);
    std::vector<ResourcePtr> out;
    for (const auto& [database, db] : data_) {
      if (db.deleted) continue;
      for (const auto& [name, e] : db.entries) {
        if (e.state != EntryState::kDeleted) out.push_back(e.resource);
      }
    }
    return out;
  }

 private:
  struct Entry {
    ResourcePtr resource;
    EntryState state;
  };
  struct CachedDB {
    bool deleted = false;
    std::unordered_map<std::string, Entry> entries;
  };

  RefBuilder new_ref_;
  mutable std::mutex mu_;  // guards data_
  std::unordered_map<std::string, CachedDB> data_;
};

}  // namespace sentrel::ai
