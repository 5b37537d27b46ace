// Keeps the server's table-level copy of one PostgreSQL server's schemas
// current.
//
// `Stream` parses the DSN, loads the hashes the server holds
// (LoadTableHashes), starts the streaming task and returns the channel of
// messages (unbuffered, never closed: the consumer stops on the same
// Context). The task runs a pass at once and then 60 s after the end of each
// pass, on the given clock, until the Context ends or the streamer is
// destroyed.
//
// A pass reloads the server's hashes when the last load is more than four
// hours old (a failure ends the pass), lists the databases and collects each
// on a connection of its own. Every relation whose structural hash differs
// from the known one becomes a `table_schema` message, every catalog of the
// analytics extension whose hash changed a `catalog` message; relations and
// catalogs no longer present become deletions. Between loads the known
// hashes are those of the previous complete pass, so after a restart only
// the tables that differ from the server's copy are sent (and every catalog,
// which has no server copy). A database the login may not CONNECT to is
// skipped with its known hashes carried over, so that its tables are not
// reported deleted; any other failure on a database (its collection has
// kDatabaseTimeout) ends the pass before deletions are looked for.
//
// Threads: one task, owned by the streamer and joined by its destructor; the
// known hashes live in that task only. Each send waits until the consumer
// takes the message.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "db/dsn.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "schema/tables/table_hashes.h"

namespace sentrel::tableschemas {

using RunnerMessage = ::sentrel_stream::v1::RunnerMessage;

struct StreamerOptions {
  ResourceIDs ids;
  std::string dsn;
};

class PostgresSchemaStreamer {
 public:
  static constexpr Duration kPassInterval = std::chrono::seconds(60);
  static constexpr Duration kReloadInterval = std::chrono::hours(4);
  // The collection of one database, connection included.
  static constexpr Duration kDatabaseTimeout = std::chrono::minutes(5);

  PostgresSchemaStreamer(StreamerOptions options, std::shared_ptr<const TableHashClient> client,
                         Clock& clock = RealClock());
  ~PostgresSchemaStreamer();
  PostgresSchemaStreamer(const PostgresSchemaStreamer&) = delete;
  PostgresSchemaStreamer& operator=(const PostgresSchemaStreamer&) = delete;

  // Throws the DSN's parse error or the failed hash load; nothing is started
  // then. Called once.
  std::shared_ptr<Channel<RunnerMessage>> Stream(const Context& ctx);

 private:
  using CatalogID = std::pair<std::string, std::string>;  // database, catalog

  void Run();
  void Pass(const Context& ctx);
  // False when the Context ended before the consumer took the message.
  bool Send(const Context& ctx, RunnerMessage message);

  const StreamerOptions options_;
  const std::shared_ptr<const TableHashClient> client_;
  Clock& clock_;
  db::ConnConfig config_;
  std::shared_ptr<Channel<RunnerMessage>> channel_;
  // Owned by the task.
  TableHashes known_tables_;
  std::map<CatalogID, std::string> known_catalogs_;
  TimePoint last_load_{};
  std::optional<CancelableContext> ctx_;
  std::jthread task_;
};

}  // namespace sentrel::tableschemas
