/*
 * Carries out the server's delete and refresh requests for one knowledge base and builds the
 * messages that report knowledge bases. A request borrows a connection, works in a transaction
 * under the pipeline role, and sends its patch only after the commit, so a failed transaction
 * reports nothing. The collector uses the same two streaming methods, which puts one origin and
 * message format on both paths. The manager keeps no record of what was sent; its fields are set
 * at construction and not changed afterwards.
 */
#include <fmt/format.h>

#include "ai/knowledgebase/knowledge_base.h"
#include "base/text.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::ai::knowledgebase {

namespace {

using sentr::model::MNEXKnowledgeBaseReference;
using sentrel_stream::v1::RunnerMessage;
using KBProto = sentr::model::MNEXKnowledgeBase;

// The name is a bound argument; the key in `NamedArgs` must match the placeholder without its @.
constexpr const char* kDeleteKnowledgeBase =
    "SELECT mnex.delete_knowledge_base(@knowledgeBaseName)";

// Selects the constant 1, so a match scans as 1 and no match raises `NoRowsError`; no column needs
// to be decoded.
db::SelectBuilder::Statement KnowledgeBaseExistsQuery(const std::string& name) {
  return db::SelectBuilder()
      .Columns({"1"})
      .From("mnex.knowledge_bases")
      .Where("name = ?", {name})
      .ToSql();
}

// Runs `fn` in a transaction of `conn` that first switches to the pipeline
// role; commits when it returns, rolls back when it throws.
template <typename F>
void InPipelineRoleTx(const Context& ctx, db::PooledConn& conn, F&& fn) {
  // Outside the try: when the transaction cannot begin, there is nothing to roll back.
  db::Tx tx = conn.Begin(ctx);
  try {
    // SET LOCAL ends with the transaction, so the pooled connection goes back under its login
    // role. A plain SET would outlast the commit and change the role for the next user of the
    // connection.
    try {
      // A constant role name: nothing from outside is spliced.
      tx.Exec(ctx, fmt::format("SET LOCAL ROLE {}", kPipelineRole));
    } catch (...) {
      throw Wrap(fmt::format("failed to set role to {}", kPipelineRole));
    }
    fn(tx);
    // Inside the try, so a failing commit takes the same path as a failing `fn`.
    tx.Commit(ctx);
  } catch (...) {
    try {
      tx.Rollback(ctx);
    } catch (...) {
      // The connection goes with the transaction.
    }
    // Rethrows the error that started the rollback; one raised by the rollback itself has been
    // swallowed above and does not replace it.
    throw;
  }
}

// A deletion is reported by database and name alone, so it works for a knowledge base that was
// never found.
MNEXKnowledgeBaseReference KBReference(const std::string& database, const std::string& name) {
  MNEXKnowledgeBaseReference ref;
  ref.set_database_name(database);
  ref.set_name(name);
  return ref;
}

class KBManager final : public MNEXKnowledgeBaseManager {
 public:
  KBManager(std::string project_id, std::string resource_id,
            std::shared_ptr<DatabaseConnectionManager> db_conn_manager)
      : project_id_(std::move(project_id)),
        resource_id_(std::move(resource_id)),
        db_conn_manager_(std::move(db_conn_manager)) {}

  void DeleteKnowledgeBase(const Context& ctx, const link::runner::RunnerConn& stream,
                           const std::string& database, const std::string& name) override {
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    try {
      // The check and the deletion share one transaction and one role, so the check sees what the
      // pipeline role may see.
      InPipelineRoleTx(ctx, conn, [&](db::Tx& tx) {
        bool exists = false;
        try {
          db::SelectBuilder::Statement q;
          try {
            q = KnowledgeBaseExistsQuery(name);
          } catch (...) {
            throw Wrap("failed to build query");
          }
          try {
            int64_t one = 0;
            tx.QueryRow(ctx, q.sql, q.args).Scan(one);
            // No row is an ordinary answer here, not a failure; other errors are wrapped and end
            // the transaction.
            exists = one == 1;
          } catch (const db::NoRowsError&) {
            exists = false;
          } catch (...) {
            throw Wrap(fmt::format("failed to check knowledge base {} existence", name));
          }
        } catch (...) {
          throw Wrap(fmt::format("failed to check if knowledge base {} exists", name));
        }
        // Leaves the lambda normally, so the empty transaction commits and the deletion is still
        // reported below.
        if (!exists) return;
        try {
          tx.Exec(ctx, kDeleteKnowledgeBase, db::NamedArgs{{"knowledgeBaseName", name}});
        } catch (...) {
          throw Wrap(fmt::format("failed to delete knowledge base {}", name));
        }
      });
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to delete knowledge base");
      throw;
    }
    // Reached only after the commit. An error from the send goes to the caller but cannot undo the
    // deletion.
    StreamPatchMessage(stream, {}, {KBReference(database, name)});
  }

  void RefreshKnowledgeBase(const Context& ctx, const link::runner::RunnerConn& stream,
                            const std::string& database, const std::string& name) override {
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    // Stays empty when the query returns no row, which is what decides between new and deleted
    // below.
    std::optional<MNEXKnowledgeBase> found;
    try {
      InPipelineRoleTx(ctx, conn, [&](db::Tx& tx) {
        db::SelectBuilder::Statement q;
        try {
          q = KnowledgeBaseByNameQuery(name);
        } catch (...) {
          throw Wrap("failed to build query");
        }
        try {
          db::Rows rows = tx.Query(ctx, q.sql, q.args);
          if (rows.Next()) {
            MNEXKnowledgeBase& kb = found.emplace();
            // Filled by position: the order here must match the columns of
            // `KnowledgeBaseByNameQuery`, and a new column has to be added in both places.
            rows.Scan(kb.id, kb.name, kb.vector_schema, kb.vector_table, kb.vector_key_column,
                      kb.vector_data_column, kb.model_name, kb.distance_operator, kb.pipeline_names,
                      kb.embeddings_count, kb.unprocessed_records, kb.source_records_count,
                      kb.vector_index);
          }
          // Ends the result before the transaction goes on to its commit on the same connection.
          rows.Close();
        } catch (...) {
          throw Wrap(fmt::format("failed to get knowledge base {}", name));
        }
      });
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to refresh knowledge base");
      throw;
    }
    if (found) {
      StreamPatchMessage(stream, {ToKBProto(*found, database)}, {});
    } else {
      StreamPatchMessage(stream, {}, {KBReference(database, name)});
    }
  }

  void StreamFullCollectionMessage(const link::runner::RunnerConn& stream,
                                   const std::vector<KBProto>& knowledge_bases) override {
    // An empty collection sends nothing, so a caller that has to report the last deletions must
    // use a patch.
    if (knowledge_bases.empty()) return;
    log::Info()
        .Int("knowledge_bases_count", static_cast<int64_t>(knowledge_bases.size()))
        .Msg("MNEX knowledge base collector streaming full collection of knowledge bases");
    RunnerMessage m = NewMessage();
    auto* full = m.mutable_mnex_knowledge_bases()->mutable_full_collection();
    for (const KBProto& kb : knowledge_bases) *full->add_knowledge_bases() = kb;
    Send(stream, m);
  }

  void StreamPatchMessage(const link::runner::RunnerConn& stream, const std::vector<KBProto>& added,
                          const std::vector<MNEXKnowledgeBaseReference>& deleted) override {
    // Returns before the stream is looked at, so a null stream raises no error when there is
    // nothing to send.
    if (added.empty() && deleted.empty()) return;
    log::Info()
        .Int("new_knowledge_bases", static_cast<int64_t>(added.size()))
        .Int("deleted_knowledge_bases", static_cast<int64_t>(deleted.size()))
        .Msg("MNEX knowledge base collector streaming patch");
    RunnerMessage m = NewMessage();
    auto* patch = m.mutable_mnex_knowledge_bases()->mutable_patch();
    for (const KBProto& kb : added) *patch->add_new_() = kb;
    for (const MNEXKnowledgeBaseReference& ref : deleted) *patch->add_deleted() = ref;
    Send(stream, m);
  }

 private:
  // Starts a message with fresh ids and the origin; the caller then adds either the full
  // collection or the patch to the same submessage.
  RunnerMessage NewMessage() const {
    RunnerMessage m;
    m.set_message_id(NewUUID());
    m.set_correlation_id(NewUUID());
    auto* origin = m.mutable_mnex_knowledge_bases()->mutable_origin();
    origin->set_project_id(project_id_);
    origin->set_resource_id(resource_id_);
    return m;
  }
  static void Send(const link::runner::RunnerConn& stream, const RunnerMessage& m) {
    // Turns a missing connection into an `Error` the callers already handle, instead of a null
    // dereference.
    if (stream == nullptr) throw Error("no stream connection to send knowledge bases on");
    stream->Send(m);
  }

  const std::string project_id_;
  const std::string resource_id_;
  std::shared_ptr<DatabaseConnectionManager> db_conn_manager_;
};

}  // namespace

std::shared_ptr<MNEXKnowledgeBaseManager> NewMNEXKnowledgeBaseManager(
    std::string project_id, std::string resource_id,
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager) {
  return std::make_shared<KBManager>(std::move(project_id), std::move(resource_id),
                                     std::move(db_conn_manager));
}

}  // namespace sentrel::ai::knowledgebase
