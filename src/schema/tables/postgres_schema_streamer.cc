#include "schema/tables/postgres_schema_streamer.h"

#include "base/error.h"
#include "db/connect.h"
#include "db/inspect/server_version.h"
#include "log/log.h"
#include "schema/postgres_fetcher.h"
#include "schema/tables/collect.h"

namespace sentrel::tableschemas {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

PostgresSchemaStreamer::PostgresSchemaStreamer(StreamerOptions options,
                                               std::shared_ptr<const TableHashClient> client,
                                               Scheduler& scheduler)
    : options_(std::move(options)),
      client_(std::move(client)),
      scheduler_(scheduler),
      clock_(scheduler.clock()) {}

PostgresSchemaStreamer::~PostgresSchemaStreamer() { passes_.Stop(); }

void PostgresSchemaStreamer::Start(const Context& ctx, Deliver deliver) {
  config_ = db::ParseConfig(options_.dsn);
  log::Debug().Msg("fetching initial table hashes for table streamer");
  known_tables_ = LoadTableHashes(ctx, *client_, options_.ids);
  log::Debug()
      .Int("total", static_cast<int64_t>(known_tables_.size()))
      .Msg("fetched initial table hashes");
  deliver_ = std::move(deliver);
  log::Debug().Msg("starting postgresql table schema streamer");
  last_load_ = clock_.Now();
  passes_ = scheduler_.Schedule(
      ctx, clock_.Now(),
      [this](const Context& c) -> std::optional<TimePoint> {
        try {
          Pass(c);
        } catch (const std::exception& e) {
          log::Error().Err(e).Msg("table schema pass failed");
        }
        return clock_.Now() + kPassInterval;
      },
      [] { log::Info().Msg("stopping postgresql table schema streamer"); });
}

bool PostgresSchemaStreamer::Send(const Context& ctx, RunnerMessage message) {
  return deliver_(ctx, std::move(message));
}

void PostgresSchemaStreamer::Pass(const Context& ctx) {
  const ResourceIDs& ids = options_.ids;
  if (clock_.Now() - last_load_ > kReloadInterval) {
    try {
      known_tables_ = LoadTableHashes(ctx, *client_, ids);
      last_load_ = clock_.Now();
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to update table hashes");
      return;
    }
  }
  std::vector<schema::DatabaseRow> databases;
  try {
    CancelableContext within = WithTimeout(ctx, kDatabaseTimeout);
    std::unique_ptr<db::Pgx> pool = db::ConnectConfig(within, config_);
    databases = schema::Databases(within, *pool);
    pool->Close();
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error fetching databases");
    return;
  }

  TableHashes current_tables;
  std::map<CatalogID, std::string> current_catalogs;
  for (const schema::DatabaseRow& d : databases) {
    if (!d.access) {
      // Not ours to read: what we know of it stays as it is.
      log::Debug().Str("database_name", d.name).Msg("skipping database without CONNECT privilege");
      for (const auto& [id, hash] : known_tables_) {
        if (std::get<0>(id) == d.name) current_tables[id] = hash;
      }
      for (const auto& [id, hash] : known_catalogs_) {
        if (id.first == d.name) current_catalogs[id] = hash;
      }
      continue;
    }
    DatabaseSchema collected;
    try {
      // One slow or locked database cannot hold the pass for good.
      CancelableContext within = WithTimeout(ctx, kDatabaseTimeout);
      db::PooledConn conn = db::OpenConn(within, config_.WithDatabase(d.name));
      int version = conn.ServerVersion();
      if (version == 0) version = inspect::FetchServerVersionNum(within, conn);
      collected = CollectDatabase(within, conn, d.name, version);
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("database_name", d.name).Msg("error fetching tables");
      return;
    }
    for (StreamTable& t : collected.tables) {
      const TableID id{t.database_name, t.table_name, t.schema_name};
      std::string hash = schema::Hash(&t.record);
      current_tables[id] = hash;
      auto known = known_tables_.find(id);
      if (known != known_tables_.end() && known->second == hash) {
        log::Debug().Str("id", TableIDText(id)).Msg("table hash unchanged, not sending");
        continue;
      }
      log::Debug()
          .Str("id", TableIDText(id))
          .Str("hash", Hex(hash))
          .Str("server_hash", known == known_tables_.end() ? "" : Hex(known->second))
          .Msg("hash changed, sending");
      RunnerMessage m;
      auto& p = *m.mutable_table_schema();
      p.set_project_id(ids.project_id);
      p.set_cluster_id(ids.cluster_id);
      p.set_resource_id(ids.resource_id);
      p.set_database_name(t.database_name);
      p.set_schema_name(t.schema_name);
      *p.mutable_schema() = std::move(t.record);
      if (!Send(ctx, std::move(m))) return;
    }
    for (const Catalog& c : collected.catalogs) {
      const CatalogID id{c.database_name, c.name};
      const std::string text_id = c.database_name + "." + c.name;
      std::string hash = c.Hash();
      current_catalogs[id] = hash;
      auto known = known_catalogs_.find(id);
      if (known != known_catalogs_.end() && known->second == hash) {
        log::Debug().Str("id", text_id).Msg("catalog hash unchanged, not sending");
        continue;
      }
      log::Debug()
          .Str("id", text_id)
          .Str("hash", Hex(hash))
          .Str("sent_hash", known == known_catalogs_.end() ? "" : Hex(known->second))
          .Msg("hash changed, sending");
      known_catalogs_[id] = hash;
      RunnerMessage m;
      auto& p = *m.mutable_catalog();
      p.set_project_id(ids.project_id);
      p.set_cluster_id(ids.cluster_id);
      p.set_resource_id(ids.resource_id);
      *p.mutable_catalog() = c.Proto();
      if (!Send(ctx, std::move(m))) return;
    }
  }

  for (auto it = known_catalogs_.begin(); it != known_catalogs_.end();) {
    if (current_catalogs.count(it->first) != 0) {
      ++it;
      continue;
    }
    log::Debug()
        .Str("id", it->first.first + "." + it->first.second)
        .Msg("catalog no longer exists, sending deletion message");
    RunnerMessage m;
    auto& p = *m.mutable_delete_catalog();
    p.set_project_id(ids.project_id);
    p.set_cluster_id(ids.cluster_id);
    p.set_resource_id(ids.resource_id);
    p.set_database_name(it->first.first);
    p.set_catalog_name(it->first.second);
    if (!Send(ctx, std::move(m))) return;
    it = known_catalogs_.erase(it);
  }
  known_catalogs_ = std::move(current_catalogs);

  for (auto it = known_tables_.begin(); it != known_tables_.end();) {
    if (current_tables.count(it->first) != 0) {
      ++it;
      continue;
    }
    log::Debug()
        .Str("id", TableIDText(it->first))
        .Msg("table no longer exists, sending deletion message");
    RunnerMessage m;
    auto& p = *m.mutable_delete_table_schema();
    p.set_project_id(ids.project_id);
    p.set_cluster_id(ids.cluster_id);
    p.set_resource_id(ids.resource_id);
    p.set_database_name(std::get<0>(it->first));
    p.set_schema_name(std::get<2>(it->first));
    p.set_table_name(std::get<1>(it->first));
    if (!Send(ctx, std::move(m))) return;
    it = known_tables_.erase(it);
  }
  known_tables_ = std::move(current_tables);
}

}  // namespace sentrel::tableschemas
