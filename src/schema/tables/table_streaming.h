// Table-level schema streaming of one database, as the providers that run a
// database's runner start it: a PostgresSchemaStreamer whose passes hand
// their messages to a SchemaStreamer, which sends each over that runner's
// stream (`TryStream`, with Stream's attempts) before the pass goes on. The
// waits between a message's attempts are the scheduler's: the pass ends its
// run and resumes with the same message after the wait.
//
// The passes run on the given scheduler; the destructor cancels them and
// waits for a pass under way.
#pragma once

#include <memory>

#include "base/scheduler.h"
#include "schema/exporter/schema_streamer.h"
#include "schema/tables/postgres_schema_streamer.h"

namespace sentrel::schema::tables {

class TableStreaming {
 public:
  // Starts streaming; when the streamer cannot start (a DSN that does not
  // parse, a failed hash load) logs "error initializing table schema
  // streamer" and returns null: streaming stays off for that database.
  static std::unique_ptr<TableStreaming> Start(const Context& ctx, StreamerOptions options,
                                               std::shared_ptr<const TableHashClient> client,
                                               schema::exporter::SchemaStreamer::SendFunc send,
                                               Scheduler& scheduler);
  // The same, for callers to whom a start failure is fatal: throws
  // "error initializing table schema streamer: <cause>" and logs nothing.
  static std::unique_ptr<TableStreaming> StartOrThrow(
      const Context& ctx, StreamerOptions options, std::shared_ptr<const TableHashClient> client,
      schema::exporter::SchemaStreamer::SendFunc send, Scheduler& scheduler);
  ~TableStreaming();

 private:
  TableStreaming(const Context& ctx, StreamerOptions options,
                 std::shared_ptr<const TableHashClient> client,
                 schema::exporter::SchemaStreamer::SendFunc send, Scheduler& scheduler);

  CancelableContext ctx_;
  schema::exporter::SchemaStreamer forwarder_;
  PostgresSchemaStreamer streamer_;  // after the forwarder its passes use: stopped first
};

}  // namespace sentrel::schema::tables
