/*
 * Compares what the databases hold with the hashes already known and sends the differences, in
 * passes that can pause and resume between scheduler runs. PassState holds the stage a pass has
 * reached: loading hashes by page, listing databases, collecting one database at a time into the
 * outbox, queueing deletions. Pass empties the outbox before it takes the next step, so the
 * messages of one database at most are held. The known table hashes are replaced as a whole, by a
 * complete load or a complete pass; a failure drops the PassState and leaves them as they were.
 */
#include "schema/tables/postgres_schema_streamer.h"

#include <deque>
#include <functional>

#include "base/error.h"
#include "db/connect.h"
#include "db/inspect/server_version.h"
#include "log/log.h"
#include "schema/postgres_fetcher.h"
#include "schema/tables/collect.h"

namespace sentrel::schema::tables {
namespace {

// Two digits per byte, high half first: the byte 175 gives "af". The unsigned loop variable keeps
// the shift from producing a negative index.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One database's collection with the structural hash of each table (in the
// tables' order), so that passes sharing it hash it once.
struct HashedSchema {
  DatabaseSchema schema;
  std::vector<std::string> table_hashes;
};

}  // namespace

// Kept in pass_ from one run to the next. Resetting pass_ abandons the pass, and with it a
// half-finished load or an incomplete set of current hashes.
struct PostgresSchemaStreamer::PassState {
  // The server's hashes being loaded, page by page, before the pass lists
  // the databases.
  struct HashLoad {
    uint32_t next_page = 0;
    TableHashes hashes;
    uint64_t reconnects = 0;  // the runner's, as the load began
  };
  std::optional<HashLoad> load;
  // A flag of its own, since an empty `databases` could also mean a listing that found nothing.
  bool listed = false;
  db::SharedReads::Pass shared;  // with StreamerOptions::shared
  std::vector<schema::DatabaseRow> databases;
  size_t next_database = 0;  // the one to collect next
  // What this pass has seen, changed or not, plus entries carried over for skipped databases. A
  // known table missing here at the end is reported deleted.
  TableHashes current_tables;
  std::map<CatalogID, std::string> current_catalogs;
  // The messages of the database collected last, or the pass's deletions,
  // in the order they go.
  std::deque<RunnerMessage> outbox;
  int attempt = 0;  // the next one at outbox.front()
  Context waiting;  // of the run that left outbox.front() waiting
  // Needed because the deletion step may queue nothing; an empty outbox alone would not show that
  // it has run, and the loop in Pass would repeat it.
  bool deletions_queued = false;
};

PostgresSchemaStreamer::PostgresSchemaStreamer(StreamerOptions options,
                                               std::shared_ptr<const TableHashClient> client,
                                               Scheduler& scheduler)
    : options_(std::move(options)),
      client_(std::move(client)),
      scheduler_(scheduler),
      clock_(scheduler.clock()) {}

PostgresSchemaStreamer::~PostgresSchemaStreamer() {
  // Once this returns no run can touch pass_, so it is read below without a lock. An attempt above
  // 0 arises only with an Attempt function, so attempt_ is set there.
  passes_.Stop();
  // A message left waiting for its next attempt: its Context has ended.
  if (pass_ && pass_->attempt > 0 && !pass_->outbox.empty()) {
    // An exception leaving a destructor would end the process.
    try {
      attempt_(pass_->waiting, pass_->outbox.front(), pass_->attempt);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("table schema pass failed");
    }
  }
}

void PostgresSchemaStreamer::Start(const Context& ctx, Deliver deliver) {
  deliver_ = std::move(deliver);
  StartPasses(ctx);
}

void PostgresSchemaStreamer::Start(const Context& ctx, Attempt attempt) {
  attempt_ = std::move(attempt);
  StartPasses(ctx);
}

void PostgresSchemaStreamer::StartPasses(const Context& ctx) {
  config_ = db::ParseConfig(options_.dsn);
  if (!options_.load_hashes_in_passes) {
    // Read before the load, not after: a reconnect while the load runs then still counts as new,
    // and the next pass loads again.
    if (options_.reconnects) loaded_reconnects_ = options_.reconnects();
    log::Debug().Msg("fetching initial table hashes for table streamer");
    known_tables_ = LoadTableHashes(ctx, *client_, options_.ids);
    log::Debug()
        .Int("total", static_cast<int64_t>(known_tables_.size()))
        .Msg("fetched initial table hashes");
    last_load_ = clock_.Now();
  }
  log::Debug().Msg("starting postgresql table schema streamer");
  passes_ = scheduler_.Schedule(
      ctx, clock_.Now(),
      [this](const Context& c) -> std::optional<TimePoint> {
        std::optional<Duration> wait;
        try {
          wait = Pass(c);
        } catch (const std::exception& e) {
          // The next run must begin a new pass instead of resuming one that broke off at an
          // unknown point.
          pass_.reset();
          log::Error().Err(e).Msg("table schema pass failed");
        }
        // The clock is read after the run, so the interval counts from its end. A zero wait, as
        // between two pages of hashes, makes the next run due at once.
        return clock_.Now() + (wait ? *wait : kPassInterval);
      },
      [] { log::Info().Msg("stopping postgresql table schema streamer"); });
}

std::optional<Duration> PostgresSchemaStreamer::Pass(const Context& ctx) {
  if (!pass_) pass_ = BeginPass();
  PassState& p = *pass_;
  if (p.load) {
    bool loaded = false;
    try {
      loaded = LoadPage(ctx, p);
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str(log::kResourceID, options_.ids.resource_id)
          .Msg(last_load_ ? "failed to update table hashes" : "failed to load table hashes");
      // The pass does not go on with the older hashes; they stay in place and the next pass tries
      // the load again.
      pass_.reset();
      return std::nullopt;
    }
    // The next page in a run of its own: the pool's other work goes between.
    if (!loaded) return ctx.Done() ? std::nullopt : std::optional<Duration>(Duration::zero());
  }
  if (!p.listed && !ListDatabases(ctx, p)) {
    pass_.reset();
    return std::nullopt;
  }
  // With two databases the steps are: collect the first, send, collect the second, send, queue
  // deletions, send, finish. A resumed run enters here too and first retries the message left at
  // the front.
  for (;;) {
    bool go_on = true;
    std::optional<Duration> wait = SendOutbox(ctx, p, go_on);
    if (wait) return wait;
    if (!go_on) break;
    if (p.next_database < p.databases.size()) {
      // A failed collection must not reach the deletions: the tables of the databases not read
      // would look as if they were gone.
      if (!Collect(ctx, p)) break;
    } else if (!p.deletions_queued) {
      QueueDeletions(p);
    } else {
      // Complete: its hashes are the known ones from now on.
      known_catalogs_ = std::move(p.current_catalogs);
      // This also drops the entries reported deleted, so a deletion is not sent again by the next
      // pass.
      known_tables_ = std::move(p.current_tables);
      break;
    }
  }
  pass_.reset();
  return std::nullopt;
}

std::unique_ptr<PostgresSchemaStreamer::PassState> PostgresSchemaStreamer::BeginPass() {
  auto p = std::make_unique<PassState>();
  const uint64_t reconnects = options_.reconnects ? options_.reconnects() : 0;
  const bool reconnected = last_load_ && reconnects != loaded_reconnects_;
  // Without a first load the left operand decides, and last_load_ is not dereferenced. A load
  // exactly four hours old is not yet due.
  if (!last_load_ || clock_.Now() - *last_load_ > kReloadInterval || reconnected) {
    if (!last_load_) log::Debug().Msg("fetching initial table hashes for table streamer");
    if (reconnected) {
      log::Debug().Msg("runner stream reconnected, fetching the server's table hashes again");
    }
    p->load.emplace();
    p->load->reconnects = reconnects;
  }
  return p;
}

// The page call returns true while more pages follow, the reverse of this method's result. Three
// pages take three runs: 0 and 1 return false, 2 installs the hashes.
bool PostgresSchemaStreamer::LoadPage(const Context& ctx, PassState& p) {
  PassState::HashLoad& load = *p.load;
  if (LoadTableHashPage(ctx, *client_, options_.ids, load.next_page, load.hashes)) {
    ++load.next_page;
    return false;
  }
  if (!last_load_) {
    log::Debug()
        .Int("total", static_cast<int64_t>(load.hashes.size()))
        .Msg("fetched initial table hashes");
  }
  known_tables_ = std::move(load.hashes);
  last_load_ = clock_.Now();
  loaded_reconnects_ = load.reconnects;
  p.load.reset();
  return true;
}

bool PostgresSchemaStreamer::ListDatabases(const Context& ctx, PassState& p) {
  // Begun before the first read, as the pass marks which shared reads are recent enough for it.
  if (options_.shared) p.shared = options_.shared->BeginPass();
  try {
    CancelableContext within = WithTimeout(ctx, kDatabaseTimeout);
    std::function<std::vector<schema::DatabaseRow>()> list = [&] {
      std::unique_ptr<db::Pgx> pool = db::ConnectConfig(within, config_);
      std::vector<schema::DatabaseRow> rows = schema::Databases(within, *pool);
      pool->Close();
      return rows;
    };
    if (options_.shared) {
      p.databases = *options_.shared->Read(within, p.shared, config_, "databases", list);
    } else {
      p.databases = list();
    }
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error fetching databases");
    return false;
  }
  p.listed = true;
  return true;
}

std::optional<Duration> PostgresSchemaStreamer::SendOutbox(const Context& ctx, PassState& p,
                                                           bool& go_on) {
  while (!p.outbox.empty()) {
    if (deliver_) {
      // Deliver takes the message over, so it gets one call per message; an Attempt function only
      // borrows it, and the message stays at the front for the next try.
      go_on = deliver_(ctx, std::move(p.outbox.front()));
    } else {
      std::optional<Duration> wait = attempt_(ctx, p.outbox.front(), p.attempt);
      // With the Context ended a requested wait is ignored: the message is dropped below and go_on
      // ends the pass.
      if (wait && !ctx.Done()) {
        ++p.attempt;
        p.waiting = ctx;
        return wait;
      }
      go_on = !ctx.Done();
    }
    p.outbox.pop_front();
    p.attempt = 0;
    if (!go_on) return std::nullopt;
  }
  return std::nullopt;
}

bool PostgresSchemaStreamer::Collect(const Context& ctx, PassState& p) {
  const ResourceIDs& ids = options_.ids;
  const schema::DatabaseRow& d = p.databases[p.next_database++];
  if (!d.access) {
    // Not ours to read: what we know of it stays as it is.
    log::Debug().Str("database_name", d.name).Msg("skipping database without CONNECT privilege");
    // Copying the known hashes makes these tables neither changed nor missing when the pass
    // completes.
    for (const auto& [id, hash] : known_tables_) {
      if (std::get<0>(id) == d.name) p.current_tables[id] = hash;
    }
    for (const auto& [id, hash] : known_catalogs_) {
      if (id.first == d.name) p.current_catalogs[id] = hash;
    }
    return true;
  }
  std::shared_ptr<const HashedSchema> collected;
  try {
    // One slow or locked database cannot hold the pass for good.
    CancelableContext within = WithTimeout(ctx, kDatabaseTimeout);
    std::function<HashedSchema()> collect = [&] {
      db::PooledConn conn = db::OpenConn(within, config_.WithDatabase(d.name));
      int version = conn.ServerVersion();
      // A version of 0 means the connection has none to give, so the server is asked by a query.
      if (version == 0) version = db::inspect::FetchServerVersionNum(within, conn);
      HashedSchema h{CollectDatabase(within, conn, d.name, version), {}};
      // The hashes keep the order of the tables, because the loop below pairs them by index.
      for (StreamTable& t : h.schema.tables) h.table_hashes.push_back(schema::Hash(&t.record));
      return h;
    };
    if (options_.shared) {
      collected = options_.shared->Read(within, p.shared, config_, "tables " + d.name, collect);
    } else {
      collected = std::make_shared<const HashedSchema>(collect());
    }
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("database_name", d.name).Msg("error fetching tables");
    return false;
  }
  for (size_t i = 0; i < collected->schema.tables.size(); ++i) {
    const StreamTable& t = collected->schema.tables[i];
    // The order is database, table, schema; QueueDeletions takes the parts out by the same
    // positions.
    const TableID id{t.database_name, t.table_name, t.schema_name};
    const std::string& hash = collected->table_hashes[i];
    // Recorded before the comparison, or an unchanged table would be missing at the end and be
    // reported deleted.
    p.current_tables[id] = hash;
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
    RunnerMessage& m = p.outbox.emplace_back();
    auto& msg = *m.mutable_table_schema();
    msg.set_project_id(ids.project_id);
    msg.set_cluster_id(ids.cluster_id);
    msg.set_resource_id(ids.resource_id);
    msg.set_database_name(t.database_name);
    msg.set_schema_name(t.schema_name);
    *msg.mutable_schema() = t.record;
  }
  for (const Catalog& c : collected->schema.catalogs) {
    const CatalogID id{c.database_name, c.name};
    const std::string text_id = c.database_name + "." + c.name;
    std::string hash = c.Hash();
    p.current_catalogs[id] = hash;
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
    // Catalogs become known when queued, tables only when the pass completes. A catalog queued in
    // a pass that breaks off is therefore unchanged for the next one.
    known_catalogs_[id] = hash;
    RunnerMessage& m = p.outbox.emplace_back();
    auto& msg = *m.mutable_catalog();
    msg.set_project_id(ids.project_id);
    msg.set_cluster_id(ids.cluster_id);
    msg.set_resource_id(ids.resource_id);
    *msg.mutable_catalog() = c.Proto();
  }
  return true;
}

// Valid only after the last database was collected. With a and b known and b and c current, a is
// reported deleted; c has already gone out as a changed table.
void PostgresSchemaStreamer::QueueDeletions(PassState& p) {
  const ResourceIDs& ids = options_.ids;
  p.deletions_queued = true;
  for (const auto& [id, hash] : known_catalogs_) {
    if (p.current_catalogs.count(id) != 0) continue;
    log::Debug()
        .Str("id", id.first + "." + id.second)
        .Msg("catalog no longer exists, sending deletion message");
    auto& msg = *p.outbox.emplace_back().mutable_delete_catalog();
    msg.set_project_id(ids.project_id);
    msg.set_cluster_id(ids.cluster_id);
    msg.set_resource_id(ids.resource_id);
    msg.set_database_name(id.first);
    msg.set_catalog_name(id.second);
  }
  for (const auto& [id, hash] : known_tables_) {
    if (p.current_tables.count(id) != 0) continue;
    log::Debug().Str("id", TableIDText(id)).Msg("table no longer exists, sending deletion message");
    auto& msg = *p.outbox.emplace_back().mutable_delete_table_schema();
    msg.set_project_id(ids.project_id);
    msg.set_cluster_id(ids.cluster_id);
    msg.set_resource_id(ids.resource_id);
    msg.set_database_name(std::get<0>(id));
    msg.set_schema_name(std::get<2>(id));
    msg.set_table_name(std::get<1>(id));
  }
}

}  // namespace sentrel::schema::tables
