// The AI stream manager of one database, as the runner uses it.
//
// The manager belongs to the AI-extension component; the sidecar and
// on-premises providers create one per database and hand it to the runner.
// The runner passes each AI request to it unchanged and turns the operation's
// exception into acknowledgement 6. The manager sends its own update messages
// on the stream connection it is given (which may be null before the first
// stream), so it must not keep the connection beyond the forwarding task that
// `StartCollectors` binds to it.
//
// Thread-safety: the runner calls the request operations from its "mnex"
// mailbox task, one at a time, and `StartCollectors` from its receive task on
// every new stream; implementations must allow these to overlap.
#pragma once

#include <memory>

#include "base/context.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/stream/client.h"

namespace sentrel::link::runner {

using RunnerConn = link::stream::ConnectionPtr<sentrel_stream::v1::RunnerMessage,
                                               sentrel_stream::v1::ServerRunnerMessage>;

class MNEXResourceStreamManager {
 public:
  virtual ~MNEXResourceStreamManager() = default;

  virtual void ApplyResources(const Context& ctx, const RunnerConn& conn,
                              const sentrel_stream::v1::MNEXResourcesApplyRequestMessage& req) = 0;
  virtual void DeleteResources(
      const Context& ctx, const RunnerConn& conn,
      const sentrel_stream::v1::MNEXResourcesDeleteRequestMessage& req) = 0;
  virtual void ExecutePipeline(
      const Context& ctx, const sentrel_stream::v1::MNEXExecutePipelinesRequestMessage& req) = 0;
  virtual void RefreshResources(
      const Context& ctx, const RunnerConn& conn,
      const sentrel_stream::v1::MNEXResourcesRefreshRequestMessage& req) = 0;
  // Binds the update forwarding to `conn` (replacing the previous binding)
  // and starts the collectors.
  virtual void StartCollectors(const Context& ctx, const RunnerConn& conn) = 0;
};

// The manager of a runner whose database has no AI extension management:
// collectors start as a no-op, and every request fails with
// "AI extension management is not available on this runner", so that the
// server is told the request was not carried out instead of a success.
std::shared_ptr<MNEXResourceStreamManager> NewNullMNEXResourceStreamManager();

}  // namespace sentrel::link::runner
