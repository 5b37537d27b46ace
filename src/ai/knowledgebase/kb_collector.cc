/*
 * Remembers, for each database, the knowledge bases last read and which of them have been
 * reported, and streams the differences. CollectFromDB merges fresh rows into the cache and
 * ForgetDB marks a whole database as gone; neither sends anything. SendUpdates then streams a
 * patch or the full collection and commits the cache only after streaming succeeded, so changes
 * that failed to go out stay pending for the next call. There is no locking, so all calls must
 * come from one task.
 */
#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "ai/knowledgebase/knowledge_base.h"
#include "log/log.h"

namespace sentrel::ai::knowledgebase {

namespace {

// What the collector reported of one knowledge base.
struct KBCacheEntry {
  // Kept after deletion too, because the deletion message needs the name.
  MNEXKnowledgeBase kb;
  bool sent = false;     // this form of the row has been reported
  bool deleted = false;  // gone from its database (or the database unseen), not yet reported
};

// Database name -> knowledge-base id -> entry.
using KnowledgeBasesCollection = std::map<std::string, std::unordered_map<int64_t, KBCacheEntry>>;

// Every knowledge base the login may see of the connection's database.
std::vector<MNEXKnowledgeBase> QueryMNEXKnowledgeBases(const Context& ctx, db::PooledConn& conn) {
  db::SelectBuilder::Statement q;
  try {
    q = KnowledgeBasesQuery();
  } catch (...) {
    throw Wrap("failed to build query");
  }
  db::Rows rows;
  try {
    rows = conn.Query(ctx, q.sql, q.args);
  } catch (...) {
    throw Wrap("query failed");
  }
  std::vector<MNEXKnowledgeBase> out;
  while (rows.Next()) {
    // Scanned straight into the new element; a failed scan throws, so the caller never sees a
    // partly filled list.
    MNEXKnowledgeBase& kb = out.emplace_back();
    try {
      rows.Scan(kb.id, kb.name, kb.vector_schema, kb.vector_table, kb.vector_key_column,
                kb.vector_data_column, kb.model_name, kb.distance_operator, kb.pipeline_names,
                kb.embeddings_count, kb.unprocessed_records, kb.source_records_count,
                kb.vector_index);
    } catch (...) {
      rows.Close();
      throw Wrap("row scan failed");
    }
  }
  return out;
}

class KnowledgeBaseCollector final : public Collector {
 public:
  KnowledgeBaseCollector(const config::MNEXCollectorSwitch& settings,
                         std::shared_ptr<KnowledgeBaseStreamer> streamer)
      : settings_(settings), streamer_(std::move(streamer)) {}

  bool Enabled() const override { return settings_.enabled; }

  void CollectFromDB(const Context& ctx, db::PooledConn& conn,
                     const std::string& database) override {
    std::vector<MNEXKnowledgeBase> rows;
    try {
      rows = QueryMNEXKnowledgeBases(ctx, conn);
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str("DB", database)
          .Msg("failed to query MNEX knowledge bases from database");
      // Leaves the cache as it was. Passing on an empty list instead would mark every knowledge
      // base of this database as deleted.
      return;
    }
    CollectDB(database, std::move(rows));
  }

  void ForgetDB(const std::string& database) override {
    auto it = collection_.find(database);
    if (it == collection_.end()) return;
    // Only marked here: the entries must survive until the server has been told, and CommitDelta
    // then erases them.
    for (auto& [id, e] : it->second) e.deleted = true;
  }

  std::vector<std::string> SourceDBs() override {
    std::vector<std::string> out;
    // Includes databases whose entries are all waiting to be reported as deleted; they drop out
    // after the next commit.
    for (const auto& [database, entries] : collection_) out.push_back(database);
    return out;
  }

  void SendUpdates(const link::runner::RunnerConn& stream, bool full_refresh) override {
    std::vector<sentr::model::MNEXKnowledgeBase> added;
    std::vector<sentr::model::MNEXKnowledgeBaseReference> deleted;
    // Stays false for an empty collection, and also when every cached row is new or has changed
    // since the last commit. Both cases take the full path below.
    bool any_sent = false;
    for (const auto& [database, entries] : collection_) {
      for (const auto& [id, e] : entries) {
        any_sent = any_sent || e.sent;
        // Tested first, so a row that changed and then vanished goes out as a deletion only.
        if (e.deleted) {
          sentr::model::MNEXKnowledgeBaseReference& ref = deleted.emplace_back();
          ref.set_database_name(database);
          ref.set_name(e.kb.name);
        } else if (!e.sent || full_refresh) {
          added.push_back(ToKBProto(e.kb, database));
        }
      }
    }
    log::Debug()
        .Int("knowledge_bases", static_cast<int64_t>(collection_.size()))
        .Msg("MNEX knowledge base collector finished querying knowledge bases");

    if (full_refresh || !any_sent) {
      // The full collection leaves deleted knowledge bases out; the server
      // learns of them from a patch of their deletions.
      try {
        streamer_->StreamPatchMessage(stream, {}, deleted);
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to stream MNEX knowledge bases patch to server");
        throw;
      }
      std::vector<sentr::model::MNEXKnowledgeBase> all;
      for (const auto& [database, entries] : collection_) {
        for (const auto& [id, e] : entries) {
          if (!e.deleted) all.push_back(ToKBProto(e.kb, database));
        }
      }
      try {
        streamer_->StreamFullCollectionMessage(stream, all);
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to stream full MNEX knowledge bases collection to server");
        throw;
      }
      // Runs only after both messages went out. If the second one throws, the deletions stay
      // marked and are sent again next time.
      CommitDelta();
      return;
    }
    if (added.empty() && deleted.empty()) return;
    try {
      streamer_->StreamPatchMessage(stream, added, deleted);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to stream MNEX knowledge bases patch to server");
      throw;
    }
    CommitDelta();
  }

 private:
  void CollectDB(const std::string& database, std::vector<MNEXKnowledgeBase> rows) {
    std::unordered_map<int64_t, MNEXKnowledgeBase> by_id;
    by_id.reserve(rows.size());
    // Should an id occur twice, the later row wins.
    for (MNEXKnowledgeBase& kb : rows) by_id.insert_or_assign(kb.id, std::move(kb));
    auto db = collection_.find(database);
    if (by_id.empty() && db == collection_.end()) return;  // never tracked, nothing there
    if (db == collection_.end()) db = collection_.emplace(database, decltype(db->second){}).first;
    // Compares the cached rows with the fresh ones: an id no longer listed becomes a pending
    // deletion, and a row that differs is replaced and becomes unsent.
    for (auto& [id, e] : db->second) {
      auto row = by_id.find(id);
      if (row == by_id.end()) {
        e.deleted = true;
      } else if (!(row->second == e.kb)) {
        e.kb = row->second;
        e.sent = false;
      }
    }
    for (auto& [id, kb] : by_id) {
      // Adds only ids not cached yet, as unsent; existing entries keep their state.
      db->second.try_emplace(id, KBCacheEntry{std::move(kb), false, false});
    }
  }

  // Takes the cache as delivered. With entry 1 deleted and entry 2 unsent, 1 is erased and 2
  // becomes sent. A database left without entries is erased too, so SourceDBs stops naming it.
  void CommitDelta() {
    for (auto db = collection_.begin(); db != collection_.end();) {
      for (auto e = db->second.begin(); e != db->second.end();) {
        if (e->second.deleted) {
          e = db->second.erase(e);
        } else {
          e->second.sent = true;
          ++e;
        }
      }
      db = db->second.empty() ? collection_.erase(db) : std::next(db);
    }
  }

  const config::MNEXCollectorSwitch settings_;
  std::shared_ptr<KnowledgeBaseStreamer> streamer_;
  KnowledgeBasesCollection collection_;  // only the loop's task touches it
};

}  // namespace

std::shared_ptr<Collector> NewKnowledgebaseCollector(
    const config::MNEXCollectorSwitch& settings, std::shared_ptr<KnowledgeBaseStreamer> streamer) {
  return std::make_shared<KnowledgeBaseCollector>(settings, std::move(streamer));
}

}  // namespace sentrel::ai::knowledgebase
