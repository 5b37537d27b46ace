/*
 * Reads the models view of a database into a change cache and passes the pending changes on to
 * subscribers. A collection pass runs the sync statement, counts which expected columns the view
 * has, picks one of two SELECTs by that count, and hands the rows to the cache as shared protobuf
 * messages. SendUpdates then asks the cache for its delta and commits it only once a subscriber
 * took it, so it has to follow the collection for a change to go out in the same pass. Get looks
 * in the same cache first and otherwise runs a single-row query, whose result it does not store.
 */
#include "ai/model/model_manager.h"

#include <fmt/format.h>

#include "db/errors.h"
#include "log/log.h"

namespace sentrel::ai::model {

namespace {

using sentr::model::MNEXModel;

constexpr const char* kSyncWYLModels = "SELECT mnex.sync_wyl_models()";

// One row of the models view, mapped by column name.
struct ModelRow {
  std::string name;
  std::string provider;
  std::vector<std::string> functions;
  // Both view queries must yield these three names, which is why the derived expression of
  // FunctionsCase ends in "AS functions".
  static constexpr auto kColumns = std::tuple{
      db::Column{"name", &ModelRow::name},
      db::Column{"provider", &ModelRow::provider},
      db::Column{"functions", &ModelRow::functions},
  };
};

// The functions of a provider, for extensions whose view lacks them.
constexpr std::pair<const char*, const char*> kProviderFunctions[] = {
    {"'openai_embeddings'", "ARRAY['mnex-openai-text-embeddings']"},
    {"'openai_completions'", "ARRAY['mnex-openai-text-completion']"},
    {"'nim_completions'", "ARRAY['mnex-openai-text-completion']"},
    {"'nim_embeddings'", "ARRAY['mnex-nemo-text-embeddings']"},
    {"'nim_clip'", "ARRAY['mnex-openai-text-image-embeddings']"},
    {"'nim_reranking'", "ARRAY['mnex-openai-reranking']"},
    {"'nim_paddle_ocr'", "ARRAY['mnex-nim-ocr']"},
    {"'openrouter_chat'", "ARRAY['mnex-openai-text-completion']"},
    {"'openrouter_embeddings'", "ARRAY['mnex-openai-text-embeddings']"},
    {"'bert_local'", "ARRAY['mnex-openai-text-embeddings']"},
    {"'clip_local'", "ARRAY['mnex-openai-text-image-embeddings']"},
    {"'dummy'", "ARRAY[]::text[]"},
    {"'t5_local'", "ARRAY['mnex-openai-text-embeddings', 'mnex-openai-text-completion']"},
    {"'llama_instruct_local'", "ARRAY['mnex-openai-text-completion']"},
    {"'gemini'", "ARRAY['mnex-openai-text-completion']"},
    {"'embeddings'", "ARRAY['mnex-openai-text-embeddings']"},
    {"'completions'", "ARRAY['mnex-openai-text-completion']"},
};

// Turns the table above into one SQL expression: (CASE provider WHEN 'gemini' THEN
// ARRAY['mnex-openai-text-completion'] ... END) AS functions. The entries go into the text
// unescaped, so each must already be a valid SQL literal with its own quotes. Matching is exact,
// so 'Gemini' falls through to ELSE.
std::string FunctionsCase() {
  std::string s = "(CASE provider";
  for (const auto& [provider, functions] : kProviderFunctions) {
    s += fmt::format(" WHEN {} THEN {}", provider, functions);
  }
  // ELSE gives an unlisted provider an empty array where CASE would otherwise yield NULL; the cast
  // is needed because PostgreSQL cannot tell the type of a bare ARRAY[].
  return s + " ELSE ARRAY[]::text[] END) AS functions";
}

// The row does not say which database it came from, so the caller supplies it. The result is
// shared as const, which lets several holders read one message.
std::shared_ptr<const MNEXModel> ToProto(const ModelRow& row, const std::string& database) {
  auto m = std::make_shared<MNEXModel>();
  m->set_database_name(database);
  m->set_name(row.name);
  m->set_provider(row.provider);
  for (const std::string& f : row.functions) m->add_functions(f);
  return m;
}

// The models of the connection's database, in the order the view gives them.
std::vector<ModelRow> QueryMNEXModels(const Context& ctx, db::PooledConn* conn) {
  if (conn == nullptr) throw Error("database connection is nil");
  try {
    conn->Exec(ctx, SyncWYLModelsQuery());
  } catch (const std::exception& e) {
    // With the context over, the pass ends here. Any other failure, such as a missing sync
    // function, still lets the existing models be read.
    if (ctx.Done()) throw;
    log::Warn().Err(e).Msg("failed to sync WYL models, proceeding with existing models");
  }

  // 3 means the view has its functions column, 2 that it lacks it. A missing view gives 0, which
  // also selects the fallback; the read below then fails and reports the missing relation.
  int64_t columns = 0;
  try {
    db::SelectBuilder::Statement check = CheckMNEXModelsViewQuery();
    conn->QueryRow(ctx, check.sql, check.args).Scan(columns);
  } catch (const std::exception& e) {
    log::Debug().Err(e).Msg("failed to check mnex.models view in the database");
    throw;
  }
  db::SelectBuilder::Statement query;
  try {
    query = GetMNEXModelsQuery();
  } catch (...) {
    throw Wrap("failed to build models query");
  }
  if (columns < 3) {
    try {
      query = GetMNEXModelsWithFunctionsQuery();
    } catch (...) {
      throw Wrap("failed to build models fallback query");
    }
  }
  const std::string database = conn->Database();
  db::Rows rows;
  try {
    rows = conn->Query(ctx, query.sql, query.args);
  } catch (...) {
    throw Wrap(fmt::format("failed to query models in database {}", database));
  }
  try {
    return db::CollectRows<ModelRow>(std::move(rows));
  } catch (...) {
    throw Wrap(fmt::format("failed to collect models in database {}", database));
  }
}

// Has no lock of its own: the settings are const and the pointers are set once in the constructor,
// so concurrent calls meet only inside the objects it holds.
class ModelManager final : public MNEXModelManager {
 public:
  ModelManager(const config::MNEXCollectorSwitch& settings,
               std::shared_ptr<DatabaseConnectionManager> db_conn_manager, Clock& clock)
      : settings_(settings),
        db_conn_manager_(std::move(db_conn_manager)),
        cache_(NewMNEXModelsCache()),
        subscribers_("mnex model", clock) {}

  bool Enabled() const override { return settings_.enabled; }

  // Failures are logged and not thrown. The early return skips Upsert, so after a failed read the
  // cache keeps the models of the last good one.
  void CollectFromDB(const Context& ctx, db::PooledConn& conn,
                     const std::string& database) override {
    std::vector<ModelRow> rows;
    try {
      rows = QueryMNEXModels(ctx, &conn);
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("DB", database).Msg("failed to query MNEX models from database");
      return;
    }
    std::vector<MNEXModelsCache::ResourcePtr> models;
    models.reserve(rows.size());
    for (const ModelRow& row : rows) models.push_back(ToProto(row, database));
    // Called for an empty result too: models absent from the list become deletions in the next
    // delta, so it must be the complete set.
    cache_->Upsert(database, models);
  }

  void ForgetDB(const std::string& database) override { cache_->ForgetDB(database); }
  std::vector<std::string> SourceDBs() override { return cache_->SourceDBs(); }

  void SendUpdates(const link::runner::RunnerConn&, bool full_refresh) override {
    std::vector<ModelUpdate> delta = cache_->Delta(full_refresh);
    log::Debug()
        .Int("updates", static_cast<int64_t>(delta.size()))
        .Msg("MNEX model collector sending updates");
    if (!delta.empty()) {
      size_t sent = 0;
      try {
        // The delta may be moved away because the cache still holds the pending changes until
        // CommitDelta; a throw or a count of 0 returns before that, and the next pass computes the
        // delta again.
        sent = subscribers_.Notify(std::move(delta));
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to notify model update channel subscribers");
        return;
      }
      if (sent == 0) {
        // Nobody reported the changes (no stream yet): keep them.
        log::Debug().Msg("no mnex model subscriber took the updates, keeping them");
        return;
      }
    }
    cache_->CommitDelta();
  }

  std::shared_ptr<const MNEXModel> Get(const Context& ctx, const std::string& name,
                                       const std::string& database) override {
    // A hit needs no database connection. The lookup uses both name and database, so a model of
    // the same name elsewhere does not answer.
    if (auto cached = cache_->Get(name, database)) return cached;
    // Stands outside the try blocks so that connection errors keep their own type and text.
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    db::SelectBuilder::Statement q;
    try {
      q = GetMNEXModelQuery(name);
    } catch (...) {
      throw Wrap("failed to build model query");
    }
    ModelRow row;
    try {
      db::Rows rows = conn.Query(ctx, q.sql, q.args);
      if (!rows.Next()) throw db::NoRowsError();
      rows.ScanRecord(row);
      // A name must identify one model; a second row is an error, not a reason to pick the first.
      if (rows.Next()) throw Error("more than one row in result set");
    } catch (...) {
      throw Wrap(fmt::format("failed to get model {}", name));
    }
    return ToProto(row, conn.Database());
  }

  std::shared_ptr<ModelUpdateChannel> UpdateChannel(const Context& ctx) override {
    return subscribers_.Subscribe(ctx);
  }
  void UnsubscribeChannel(const std::shared_ptr<ModelUpdateChannel>& ch) override {
    subscribers_.Unsubscribe(ch);
  }

 private:
  // A copy, so Enabled() keeps answering from the values given at construction.
  const config::MNEXCollectorSwitch settings_;
  std::shared_ptr<DatabaseConnectionManager> db_conn_manager_;
  std::unique_ptr<MNEXModelsCache> cache_;
  UpdateSubscribers<ModelRef> subscribers_;
};

}  // namespace

// The function given to the cache builds the reference that an update carries. It holds only
// database and name, so a receiver that wants provider or functions calls Get.
std::unique_ptr<MNEXModelsCache> NewMNEXModelsCache() {
  return std::make_unique<MNEXModelsCache>([](const std::string& name, const std::string& db) {
    ModelRef ref;
    ref.set_database_name(db);
    ref.set_name(name);
    return ref;
  });
}

const char* SyncWYLModelsQuery() { return kSyncWYLModels; }

// COUNT(*) without grouping returns one row even when nothing matches, so a missing view shows as
// 0 and not as a no-rows error.
db::SelectBuilder::Statement CheckMNEXModelsViewQuery() {
  try {
    return db::SelectBuilder()
        .Columns({"COUNT(*)"})
        .From("information_schema.columns")
        .Where("column_name IN (?, ?, ?)", {"name", "provider", "functions"})
        .Where("table_name = ?", {"models"})
        .Where("table_schema = ?", {"mnex"})
        .ToSql();
  } catch (...) {
    throw Wrap("failed to build view check query");
  }
}

db::SelectBuilder::Statement GetMNEXModelsQuery() {
  return db::SelectBuilder().Columns({"name", "provider", "functions"}).From("mnex.models").ToSql();
}

// Yields the same column names as GetMNEXModelsQuery, so both results collect into the same row
// type.
db::SelectBuilder::Statement GetMNEXModelsWithFunctionsQuery() {
  return db::SelectBuilder()
      .Columns({"name", "provider", FunctionsCase()})
      .From("mnex.models")
      .ToSql();
}

db::SelectBuilder::Statement GetMNEXModelQuery(const std::string& name) {
  return db::SelectBuilder()
      .Columns({"name", "provider", "functions"})
      .From("mnex.models")
      .Where("name = ?", {name})
      .ToSql();
}

std::shared_ptr<MNEXModelManager> NewMNEXModelManager(
    const config::MNEXCollectorSwitch& settings,
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager, Clock& clock) {
  return std::make_shared<ModelManager>(settings, std::move(db_conn_manager), clock);
}

}  // namespace sentrel::ai::model
