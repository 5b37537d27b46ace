// Keeps the server's table-level copy of one PostgreSQL server's schemas
// current.
//
// `Start` parses the DSN, loads the hashes the server holds
// (LoadTableHashes) and starts the passes on the scheduler, which hands each
// message to the given delivery function from the pass. The first pass runs
// at once and each next one 60 s after the end of the last, on the
// scheduler's clock, until the Context ends or the streamer is destroyed.
// With `StreamerOptions::load_hashes_in_passes`, Start waits on nothing but
// the DSN: the first load is the first pass's, so that a server that holds
// many hashes or answers slowly delays the streaming only, never the start
// of what runs beside it.
//
// A pass loads the server's hashes when it has none yet, the last load is
// more than four hours old or the runner's stream has reconnected since, one page a run of the
// scheduler (no thread is held between pages; a failure ends the pass, the next one tries again),
// lists the databases and collects each
// on a connection of its own. With `StreamerOptions::shared`, the listing
// and each database's collection come from a read shared with the passes of
// the server's other databases (db/shared_reads.h): made during this
// pass, by whichever pass came to it first. Every relation whose structural hash differs
// from the known one becomes a `table_schema` message, every catalog of the
// analytics extension whose hash changed a `catalog` message; relations and
// catalogs no longer present become deletions. Between loads the known
// hashes are those of the previous complete pass, so after a restart only
// the tables that differ from the server's copy are sent (and every catalog,
// which has no server copy). A database the login may not CONNECT to is
// skipped with its known hashes carried over, so that its tables are not
// reported deleted; any other failure on a database (its collection has
// kDatabaseTimeout, as has the listing) ends the pass before deletions are
// looked for.
//
// Threads: the passes run on the scheduler's pool, one at a time; the known
// hashes live in them only. Destroying the streamer stops them, waiting for
// a pass under way. Each message waits in its pass until it is delivered:
// on the pool's thread with a Deliver function; with an Attempt function,
// a message that waits for its next attempt ends the run, and the pass
// resumes with it on the scheduler after the wait, holding no thread in
// between.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/scheduler.h"
#include "db/dsn.h"
#include "db/shared_reads.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "schema/tables/table_hashes.h"

namespace sentrel::schema::tables {

using RunnerMessage = ::sentrel_stream::v1::RunnerMessage;

struct StreamerOptions {
  ResourceIDs ids;
  std::string dsn;
  // The reads shared with the streamers of the server's other databases;
  // null: every pass reads for itself.
  std::shared_ptr<db::SharedReads> shared;
  // The first load of the server's hashes is the first pass's, not Start's.
  bool load_hashes_in_passes = false;
  // How many times the runner's stream has opened again since its first
  // opening (null: never). A pass that finds it grown since the last load
  // loads the server's hashes again: what was sent on a stream that went
  // down, or that the dispatcher dropped, may never have reached the server,
  // and the next pass sends what the server lacks.
  std::function<uint64_t()> reconnects;
};

class PostgresSchemaStreamer {
 public:
  static constexpr Duration kPassInterval = std::chrono::seconds(60);
  static constexpr Duration kReloadInterval = std::chrono::hours(4);
  // The collection of one database, connection included.
  static constexpr Duration kDatabaseTimeout = std::chrono::minutes(5);

  // Delivers one message of a pass; false when the Context ended first.
  using Deliver = std::function<bool(const Context&, RunnerMessage)>;
  // Makes attempt `attempt` (from 0) at delivering one message of a pass,
  // without waiting: nullopt when the pass goes on (the message sent, or
  // given up), else the wait before attempt + 1 at the same message. A pass
  // whose Context has ended goes no further. When the streamer is destroyed
  // while a message waits, it is called once more for it, with the ended
  // Context, to report it (and make no attempt).
  using Attempt =
      std::function<std::optional<Duration>(const Context&, const RunnerMessage&, int attempt)>;

  PostgresSchemaStreamer(StreamerOptions options, std::shared_ptr<const TableHashClient> client,
                         Scheduler& scheduler);
  ~PostgresSchemaStreamer();
  PostgresSchemaStreamer(const PostgresSchemaStreamer&) = delete;
  PostgresSchemaStreamer& operator=(const PostgresSchemaStreamer&) = delete;

  // Throws the DSN's parse error or the failed hash load (not with
  // `load_hashes_in_passes`); nothing is started then. Called once.
  void Start(const Context& ctx, Deliver deliver);
  void Start(const Context& ctx, Attempt attempt);

 private:
  using CatalogID = std::pair<std::string, std::string>;  // database, catalog
  struct PassState;

  void StartPasses(const Context& ctx);
  // Runs the pass under way, or a new one, on; returns the wait before its
  // next message's next attempt, nullopt once the pass has ended.
  std::optional<Duration> Pass(const Context& ctx);
  // The pass's start: a new pass, loading the hashes when due.
  std::unique_ptr<PassState> BeginPass();
  // Asks for the load's next page; true once the load is complete (its
  // hashes are the known ones then). Throws when the call fails.
  bool LoadPage(const Context& ctx, PassState& p);
  // Lists the databases; false when that failed.
  bool ListDatabases(const Context& ctx, PassState& p);
  // Collects the pass's next database, its messages into the outbox; false
  // on failure.
  bool Collect(const Context& ctx, PassState& p);
  void QueueDeletions(PassState& p);
  // Delivers the outbox's messages in order; the wait as Pass, or false in
  // `go_on` when the pass is to end.
  std::optional<Duration> SendOutbox(const Context& ctx, PassState& p, bool& go_on);

  const StreamerOptions options_;
  const std::shared_ptr<const TableHashClient> client_;
  Scheduler& scheduler_;
  Clock& clock_;
  db::ConnConfig config_;
  Deliver deliver_;  // one of these two
  Attempt attempt_;
  // Owned by the passes.
  TableHashes known_tables_;
  std::map<CatalogID, std::string> known_catalogs_;
  std::optional<TimePoint> last_load_;  // unset until the first complete load
  uint64_t loaded_reconnects_ = 0;      // options_.reconnects() as the last load began
  std::unique_ptr<PassState> pass_;     // the pass under way, between its runs
  Scheduler::Handle passes_;            // declared last: stopped first
};

}  // namespace sentrel::schema::tables
