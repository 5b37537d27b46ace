/*
 * Lists, reads, creates, updates and deletes AI pipelines through the extension's relations and
 * functions, and caches listings to report changes. In a collector pass CollectFromDB queries one
 * database, adds error messages and upserts the result; SendUpdates hands the cache's delta to the
 * subscribers and commits it once somebody took it. Get answers from that cache or else reads the
 * database. Apply and Delete look up the owner of a name in the same transaction as the write,
 * after switching to the pipeline role. Errors gain context through nested Wrap calls, so the
 * catch blocks decide which types pass unchanged.
 */
#include "ai/pipeline/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "ai/model/model_manager.h"
#include "ai/pipeline/errors.h"
#include "ai/pipeline/kb_table.h"
#include "ai/pipeline/setup_checker.h"
#include "ai/pipeline/steps.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::ai::pipeline {

namespace {

namespace pb = sentr::model;
using PipelinePtr = std::shared_ptr<const pb::MNEXPipelineResponse>;

// The value is bound by name through db::NamedArgs in Delete, unlike the positional $1 of the
// query below.
constexpr const char* kDeletePipeline = "SELECT mnex.delete_pipeline(@pipelineName)";
constexpr const char* kErrorLogQuery =
    "SELECT error_message\n\t\tFROM mnex.get_error_logs(p_pipeline_name => $1, p_limit => 1)";

// Compared exactly, case included. A pipeline in another state, such as "UpToDate", costs no log
// lookup.
constexpr std::array<const char*, 3> kErrorPipelineStatuses = {"HasErrors", "PartialErrors",
                                                               "BlockingErrors"};

// The order is a contract with rows.Scan in ScanPipelineRows, which binds these columns by
// position: a column added or moved here must be added or moved there. COALESCE keeps nulls out of
// the plain string and integer targets, while batch_size and the sync interval stay nullable and
// land in optionals. An interval of 00:01:30 arrives as 90.
std::vector<std::string> PipelineColumns() {
  return {
      "p.name",
      "p.source_type",
      "COALESCE(p.source_schema, '')",
      "COALESCE(p.source, '')",
      "COALESCE(p.source_key_column, '')",
      "COALESCE(p.source_data_column, '')",
      "p.destination_type",
      "COALESCE(p.destination_schema, '')",
      "COALESCE(p.destination, '')",
      "COALESCE(p.destination_key_column, '')",
      "COALESCE(p.destination_data_column, '')",
      "COALESCE(\"count(source records)\", 0)",
      "COALESCE(\"count(destination records)\", 0)",
      "COALESCE(\"table: unprocessed rows\", 0)",
      "p.steps",
      "p.auto_processing",
      "p.batch_size",
      "EXTRACT(EPOCH FROM p.background_sync_interval)::INTEGER",
      "COALESCE(\"Status\", 'Unknown')",
  };
}

db::SelectBuilder PipelinesSelect() {
  db::SelectBuilder b;
  // The left join keeps a pipeline that has no metrics row yet; its three counts come out as 0 and
  // its status as "Unknown". The owner filter sits here so that the listing and the read by name
  // share it.
  b.Columns(PipelineColumns())
      .From("mnex.pipelines_v6 p")
      .Join("LEFT JOIN mnex.pipeline_metrics pm ON p.name = pm.pipeline")
      .Where("p.owner_role = ?", {kVisualPipelineUser});
  return b;
}

// Runs `fn` in a transaction of `conn` that first switches to the pipeline
// role; commits when it returns, rolls back when it throws.
template <typename F>
auto InPipelineRole(const Context& ctx, db::PooledConn& conn, const db::TxOptions& options,
                    F&& fn) {
  return db::WithTx(
      ctx, conn,
      [&](db::Tx& tx) {
        // SET LOCAL ends with the transaction, so the connection is back under its login role
        // after a commit as well as after a rollback. It has to be the first statement, or what
        // runs before it would use the login's rights.
        try {
          // A constant role name: nothing from outside is spliced.
          tx.Exec(ctx, fmt::format("SET LOCAL ROLE {}", kVisualPipelineUser));
        } catch (...) {
          throw Wrap(fmt::format("failed to set role to {}", kVisualPipelineUser));
        }
        return fn(tx);
      },
      options);
}

// Turns rows of PipelineColumns into responses. The conversion is all or nothing: one row with an
// unknown kind or unreadable steps throws, and the rows converted before it are dropped too.
std::vector<PipelinePtr> ScanPipelineRows(const std::string& database, db::Rows& rows) {
  std::vector<PipelinePtr> out;
  while (rows.Next()) {
    std::string name, source_type, source_schema, source, source_key, source_data;
    std::string dest_type, dest_schema, dest, dest_key, dest_data;
    int64_t source_records = 0, result_records = 0, unprocessed = 0;
    std::vector<std::string> steps;
    std::string auto_processing, status;
    std::optional<int64_t> batch_size, interval;
    try {
      rows.Scan(name, source_type, source_schema, source, source_key, source_data, dest_type,
                dest_schema, dest, dest_key, dest_data, source_records, result_records, unprocessed,
                steps, auto_processing, batch_size, interval, status);
    } catch (...) {
      throw Wrap(fmt::format("failed to scan pipeline {}", name));
    }
    auto p = std::make_shared<pb::MNEXPipelineResponse>();
    p->set_database_name(database);
    p->set_name(name);
    // A null leaves the field untouched instead of writing 0.
    if (batch_size) p->set_batch_size(static_cast<uint32_t>(*batch_size));
    if (interval) p->set_background_sync_interval_seconds(static_cast<uint32_t>(*interval));
    // An unknown processing mode is mapped to UNKNOWN and the row is kept. An unknown source or
    // destination type below is an error, because the type decides which message gets filled.
    auto pt = processingTypeToProtoMap.find(auto_processing);
    p->set_processing_type(pt == processingTypeToProtoMap.end()
                               ? pb::MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN
                               : pt->second);
    p->set_pipeline_status(status);
    // The match is exact: "Table" is accepted, "table" is not.
    if (source_type == "Table") {
      pb::MNEXTableSource* t = p->mutable_table();
      t->set_source_schema(source_schema);
      t->set_source_table_name(source);
      t->set_source_key_column(source_key);
      t->set_source_data_column(source_data);
    } else if (source_type == "Volume") {
      // A volume takes only schema and name; the key and data columns are not carried over.
      pb::MNEXVolumeSource* v = p->mutable_volume();
      v->set_source_schema(source_schema);
      v->set_source_volume_name(source);
    } else {
      throw Error("unsupported source type " + source_type);
    }
    if (dest_type == "Table") {
      pb::MNEXTableDestination* t = p->mutable_destination_table();
      t->set_schema(dest_schema);
      t->set_name(dest);
      t->set_key_column(dest_key);
      t->set_data_column(dest_data);
    } else if (dest_type == "Volume") {
      pb::MNEXVolumeDestination* v = p->mutable_destination_volume();
      v->set_schema(dest_schema);
      v->set_name(dest);
    } else {
      throw Error("unsupported destination type " + dest_type);
    }
    try {
      for (auto& s : unmarshalPipelineSteps(steps)) *p->add_steps() = std::move(s);
    } catch (...) {
      throw Wrap(fmt::format("failed to convert raw steps to proto steps for pipeline {}", name));
    }
    p->set_source_records(static_cast<uint64_t>(source_records));
    p->set_result_records(static_cast<uint64_t>(result_records));
    p->set_unprocessed_records(static_cast<uint64_t>(unprocessed));
    out.push_back(std::move(p));
  }
  return out;
}

// The newest error message of the pipeline; NoRowsError when its log is empty.
std::string LatestPipelineError(const Context& ctx, db::PooledConn& conn, const std::string& name) {
  // Reading the log changes nothing, so the transaction is opened read-only; it is still needed
  // for the switch of role.
  db::TxOptions ro;
  ro.access_mode = db::AccessMode::kReadOnly;
  return InPipelineRole(ctx, conn, ro, [&](db::Tx& tx) {
    std::string message;
    try {
      tx.QueryRow(ctx, kErrorLogQuery, {name}).Scan(message);
    } catch (const db::NoRowsError&) {
      // Passed on without Wrap so that EnrichErrorMessages can tell an empty log from a failed
      // read by the error type.
      throw;
    } catch (...) {
      throw Wrap(fmt::format("failed to read pipeline error log for {}", name));
    }
    return message;
  });
}

// Fills in the newest error message of pipelines in an error state, with one transaction per such
// pipeline. If the probe for mnex.get_error_logs fails, the list is returned without messages;
// once the probe has succeeded, a failed log read throws and the caller gets no list.
std::vector<PipelinePtr> EnrichErrorMessages(const Context& ctx, db::PooledConn& conn,
                                             std::vector<PipelinePtr> pipelines) {
  try {
    if (!SupportsMNEXGetErrorLogs(ctx, conn)) return pipelines;
  } catch (const std::exception& e) {
    // With the context ended, carrying on would pass a cancelled call off as a complete result.
    if (ctx.Done()) throw;
    log::Warn().Err(e).Msg(
        "failed to check mnex.get_error_logs availability, skipping error enrichment");
    return pipelines;
  }
  for (PipelinePtr& p : pipelines) {
    // The array holds char pointers, but pipeline_status() yields a std::string, so the comparison
    // is by content.
    if (std::find(kErrorPipelineStatuses.begin(), kErrorPipelineStatuses.end(),
                  p->pipeline_status()) == kErrorPipelineStatuses.end()) {
      continue;
    }
    try {
      std::string message = LatestPipelineError(ctx, conn, p->name());
      // The response is const and shared, so the message goes into a copy and the list entry is
      // pointed at that copy.
      auto enriched = std::make_shared<pb::MNEXPipelineResponse>(*p);
      enriched->set_error_message(std::move(message));
      p = std::move(enriched);
    } catch (const db::NoRowsError&) {
      // An empty log: no message.
    }
  }
  return pipelines;
}

// The rows live only inside this function. They are gone before EnrichErrorMessages opens its
// transactions on the same connection.
std::vector<PipelinePtr> RunPipelinesQuery(const Context& ctx, db::PooledConn& conn,
                                           const db::SelectBuilder::Statement& q) {
  db::Rows rows;
  try {
    rows = conn.Query(ctx, q.sql, q.args);
  } catch (...) {
    throw Wrap("failed to list pipelines");
  }
  std::vector<PipelinePtr> pipelines;
  try {
    pipelines = ScanPipelineRows(conn.Database(), rows);
  } catch (...) {
    throw Wrap("failed to process pipeline rows");
  }
  return pipelines;
}

std::vector<PipelinePtr> ListPipelines(const Context& ctx, db::PooledConn& conn) {
  db::SelectBuilder::Statement q;
  try {
    q = PipelinesQuery();
  } catch (...) {
    throw Wrap("failed to build pipelines query");
  }
  std::vector<PipelinePtr> pipelines = RunPipelinesQuery(ctx, conn, q);
  try {
    return EnrichErrorMessages(ctx, conn, std::move(pipelines));
  } catch (...) {
    throw Wrap("failed to enrich pipeline error messages");
  }
}

PipelinePtr GetPipeline(const Context& ctx, db::PooledConn& conn, const std::string& name) {
  // The version check comes before the query on the extension's relations, and its error goes out
  // without added text.
  ValidateMNEXExtensionVersion(ctx, conn);
  db::SelectBuilder::Statement q;
  try {
    q = PipelineByNameQuery(name);
  } catch (...) {
    throw Wrap("failed to build pipeline query");
  }
  std::vector<PipelinePtr> pipelines = RunPipelinesQuery(ctx, conn, q);
  // The query filters by owner, so a pipeline of another role ends here just like a name that does
  // not exist.
  if (pipelines.empty()) throw NewNotFoundError(name, conn.Database());
  try {
    pipelines = EnrichErrorMessages(ctx, conn, std::move(pipelines));
  } catch (...) {
    throw Wrap("failed to enrich pipeline error messages");
  }
  return pipelines.front();
}

// Who holds a pipeline name, whatever its owner.
enum class Holder { kNone, kPipelineRole, kOtherRole };

// Reads the pipelines without the owner filter. That is how a name taken by another role is told
// apart from a free one, which PipelineByNameQuery cannot do.
Holder PipelineHolder(const Context& ctx, db::Tx& tx, const std::string& name) {
  db::SelectBuilder::Statement q;
  try {
    q = db::SelectBuilder()
            .Columns({"owner_role"})
            .From("mnex.pipelines_v6")
            .Where("name = ?", {name})
            .ToSql();
  } catch (...) {
    throw Wrap("failed to build query");
  }
  // A null owner_role counts as another role: such a pipeline is neither updated nor deleted.
  std::optional<std::string> owner;
  try {
    tx.QueryRow(ctx, q.sql, q.args).Scan(owner);
  } catch (const db::NoRowsError&) {
    return Holder::kNone;
  } catch (...) {
    throw Wrap(fmt::format("failed to check pipeline {} existence", name));
  }
  return owner && *owner == kVisualPipelineUser ? Holder::kPipelineRole : Holder::kOtherRole;
}

// The table check runs before InPipelineRole, hence under the login role and outside the
// transaction. After that the holder decides: a free name is created and then updated, an own
// pipeline is only updated, another role's is refused.
void CreateOrUpdatePipeline(const Context& ctx, db::PooledConn& conn,
                            const pb::MNEXPipelineConfiguration& config) {
  try {
    validateKBTableName(ctx, conn, config);
  } catch (const KBTableNotFoundError&) {
    // Goes up without the "failed to validate" text; Apply still puts its own context in front.
    throw;
  } catch (...) {
    throw Wrap("failed to validate KB table name");
  }
  InPipelineRole(ctx, conn, {}, [&](db::Tx& tx) {
    // Looked up in the transaction that writes, so a refusal rolls back before a statement has
    // changed anything.
    Holder holder = PipelineHolder(ctx, tx, config.name());
    if (holder == Holder::kOtherRole) {
      throw Error(fmt::format("pipeline {} belongs to another role", config.name()));
    }
    if (holder == Holder::kNone) {
      NamedStatement create;
      try {
        create = buildCreatePipelineQuery(config);
      } catch (...) {
        throw Wrap(fmt::format("failed to build create pipeline query for {}", config.name()));
      }
      try {
        tx.Exec(ctx, create.sql, create.args);
      } catch (...) {
        throw Wrap(fmt::format("failed to create pipeline {}", config.name()));
      }
    }
    // Runs for a new pipeline too, right after its creation. Both statements share the
    // transaction, so a failed update also undoes the create and leaves no half-configured
    // pipeline.
    NamedStatement update;
    try {
      update = updatePipelineSQLWithArgs(config);
    } catch (...) {
      throw Wrap("failed to convert pipeline update to SQL");
    }
    try {
      tx.Exec(ctx, update.sql, update.args);
    } catch (...) {
      throw Wrap(fmt::format("failed to update pipeline {}", config.name()));
    }
  });
}

class PipelineManager final : public MNEXPipelineManager {
 public:
  PipelineManager(std::shared_ptr<DatabaseConnectionManager> db_conn_manager,
                  const config::MNEXCollector& settings, Clock& clock)
      : db_conn_manager_(std::move(db_conn_manager)),
        settings_(settings),
        cache_(NewMNEXPipelinesCache()),
        subscribers_("mnex pipeline", clock) {}

  bool Enabled() const override { return settings_.pipeline_collector.enabled; }

  // Does not throw when the listing fails: the error is logged and the upsert skipped, so the
  // cache keeps what the last successful pass stored for this database.
  void CollectFromDB(const Context& ctx, db::PooledConn& conn,
                     const std::string& database) override {
    std::vector<PipelinePtr> pipelines;
    try {
      pipelines = ListPipelines(ctx, conn);
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("database", database).Msg("failed to list pipelines");
      return;
    }
    cache_->Upsert(database, pipelines);
  }

  void ForgetDB(const std::string& database) override { cache_->ForgetDB(database); }
  std::vector<std::string> SourceDBs() override { return cache_->SourceDBs(); }

  // CommitDelta is reached when there was nothing to send or when at least one subscriber took the
  // updates. With three changes and a count of 0, or an exception from Notify, the method returns
  // early and the changes stay uncommitted for a later pass.
  void SendUpdates(const link::runner::RunnerConn&, bool full_refresh) override {
    std::vector<PipelineUpdate> delta = cache_->Delta(full_refresh);
    log::Debug()
        .Int("updates", static_cast<int64_t>(delta.size()))
        .Msg("MNEX pipeline collector sending updates");
    if (!delta.empty()) {
      size_t sent = 0;
      try {
        // The delta is moved away here; what is kept for a retry is the cache's own uncommitted
        // state, not this vector.
        sent = subscribers_.Notify(std::move(delta));
      } catch (const std::exception& e) {
        log::Error().Err(e).Msg("failed to notify pipeline update channel subscribers");
        return;
      }
      if (sent == 0) {
        // Nobody reported the changes (no stream yet): keep them.
        log::Debug().Msg("no mnex pipeline subscriber took the updates, keeping them");
        return;
      }
    }
    cache_->CommitDelta();
  }

  PipelinePtr Get(const Context& ctx, const std::string& name,
                  const std::string& database) override {
    // A cached answer needs no connection and can be as old as the last pass. On a miss the
    // pipeline read from the database is returned without being put into the cache.
    if (auto cached = cache_->Get(name, database)) return cached;
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    return GetPipeline(ctx, conn, name);
  }

  // The order matters: the prerequisites establish that the extension and the role are in place,
  // the optional model sync follows, and only then is the pipeline written. The three steps share
  // one connection but not one transaction, so a sync stays done even if the write fails.
  void Apply(const Context& ctx, const pb::MNEXPipelineConfiguration* config) override {
    if (config == nullptr) throw Error("pipeline configuration is nil");
    const std::string& database = config->database_name();
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    try {
      validateMNEXExtensionPrerequisites(ctx, conn, *config);
    } catch (...) {
      throw Wrap(fmt::format("failed to setup mnex extension in database {}", database));
    }
    if (!settings_.model_collector.enabled) {
      // As the connection's own login and outside any transaction: the
      // extension copies the hosted models the login may see.
      const char* sync = model::SyncWYLModelsQuery();
      // Refused here, so that an empty statement is not run and taken for a successful sync.
      if (sync == nullptr || *sync == '\0') {
        throw Error("failed to build sync WYL models query: empty statement");
      }
      try {
        conn.Exec(ctx, sync);
      } catch (const std::exception& e) {
        // A failed sync is only logged and the pipeline is still applied, unless the context has
        // ended; then nothing further is attempted.
        if (ctx.Done()) throw;
        log::Warn().Err(e).Msg("failed to sync WYL models");
      }
    }
    try {
      CreateOrUpdatePipeline(ctx, conn, *config);
    } catch (...) {
      throw Wrap(
          fmt::format("failed to apply pipeline {} in database {}", config->name(), database));
    }
  }

  void Delete(const Context& ctx, const std::string& name, const std::string& database) override {
    db::PooledConn conn = db_conn_manager_->Connection(ctx, database);
    // Outside the try below, so a version error keeps its own text instead of "failed to delete
    // pipeline".
    ValidateMNEXExtensionVersion(ctx, conn);
    try {
      InPipelineRole(ctx, conn, {}, [&](db::Tx& tx) {
        Holder holder = Holder::kNone;
        try {
          holder = PipelineHolder(ctx, tx, name);
        } catch (...) {
          throw Wrap(fmt::format("failed to check if pipeline {} exists", name));
        }
        // Another role's pipeline is not the agent's to delete: as absent.
        if (holder != Holder::kPipelineRole) return;
        try {
          tx.Exec(ctx, kDeletePipeline, db::NamedArgs{{"pipelineName", name}});
        } catch (...) {
          throw Wrap(fmt::format("failed to delete pipeline {}", name));
        }
      });
    } catch (...) {
      throw Wrap(fmt::format("failed to delete pipeline {} in database {}", name, database));
    }
  }

  std::shared_ptr<PipelineUpdateChannel> UpdateChannel(const Context& ctx) override {
    return subscribers_.Subscribe(ctx);
  }
  void UnsubscribeChannel(const std::shared_ptr<PipelineUpdateChannel>& ch) override {
    subscribers_.Unsubscribe(ch);
  }

 private:
  std::shared_ptr<DatabaseConnectionManager> db_conn_manager_;
  // Held by value: a caller may pass a temporary, as the tests do with config::MNEXCollector{}.
  const config::MNEXCollector settings_;
  std::unique_ptr<MNEXPipelinesCache> cache_;
  UpdateSubscribers<PipelineRef> subscribers_;
};

}  // namespace

std::unique_ptr<MNEXPipelinesCache> NewMNEXPipelinesCache() {
  // The callback builds the reference that an update carries. It receives the name first and the
  // database second; both are strings, so swapping them would still compile.
  return std::make_unique<MNEXPipelinesCache>([](const std::string& name, const std::string& db) {
    PipelineRef ref;
    ref.set_database_name(db);
    ref.set_name(name);
    return ref;
  });
}

db::SelectBuilder::Statement PipelinesQuery() { return PipelinesSelect().ToSql(); }

db::SelectBuilder::Statement PipelineByNameQuery(const std::string& name) {
  // Narrows the owner filter of PipelinesSelect rather than replacing it.
  return PipelinesSelect().Where("p.name = ?", {name}).ToSql();
}

std::shared_ptr<MNEXPipelineManager> NewMNEXPipelineManager(
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager,
    const config::MNEXCollector& settings, Clock& clock) {
  return std::make_shared<PipelineManager>(std::move(db_conn_manager), settings, clock);
}

}  // namespace sentrel::ai::pipeline
