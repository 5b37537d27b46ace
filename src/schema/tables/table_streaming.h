// Table-level schema streaming of one database, as the providers that run a
// database's runner start it: a PostgresSchemaStreamer whose messages a
// SchemaStreamer forwards (`Consume`) over that runner's stream.
//
// Owns both tasks: the destructor cancels them and waits for them.
#pragma once

#include <memory>
#include <thread>

#include "schema/export/schema_streamer.h"
#include "schema/tables/postgres_schema_streamer.h"

namespace sentrel::tableschemas {

class TableStreaming {
 public:
  // Starts streaming; when the streamer cannot start (a DSN that does not
  // parse, a failed hash load) logs "error initializing table schema
  // streamer" and returns null: streaming stays off for that database.
  static std::unique_ptr<TableStreaming> Start(const Context& ctx, StreamerOptions options,
                                               std::shared_ptr<const TableHashClient> client,
                                               schemaexport::SchemaStreamer::SendFunc send,
                                               Clock& clock = RealClock());
  // The same, for callers to whom a start failure is fatal: throws
  // "error initializing table schema streamer: <cause>" and logs nothing.
  static std::unique_ptr<TableStreaming> StartOrThrow(const Context& ctx, StreamerOptions options,
                                                      std::shared_ptr<const TableHashClient> client,
                                                      schemaexport::SchemaStreamer::SendFunc send,
                                                      Clock& clock = RealClock());
  ~TableStreaming();

 private:
  TableStreaming(const Context& ctx, StreamerOptions options,
                 std::shared_ptr<const TableHashClient> client,
                 schemaexport::SchemaStreamer::SendFunc send, Clock& clock);

  CancelableContext ctx_;
  PostgresSchemaStreamer streamer_;
  schemaexport::SchemaStreamer forwarder_;
  std::jthread consume_;
};

}  // namespace sentrel::tableschemas
