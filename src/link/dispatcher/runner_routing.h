// The runners' side of the dispatcher: the Run streams it serves, the table
// of connected runners, and the routing of the server's runner requests.
//
// Each runner names its database resource and itself in two headers; the
// pair "resource:runner" is its connection id. A runner is chosen for a
// request only after its first heartbeat, which also reports the SQL
// privileges it offers. Every message a runner sends but its heartbeat is
// forwarded to the server, tagged with the resource and runner ids.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/configuration.h"
#include "link/dispatcher/types.h"
#include "link/stream/connection_manager.h"
#include "link/stream/server.h"
#include "link/stream/server_connection.h"
#include "proto/switches.h"
#include "sentrel/link/runner_wire.pb.h"

namespace sentrel::link::dispatcher {

using sentrel_stream::v1::ResourceCapability;
using sentrel_stream::v1::RunnerSelector;

// What the table keeps per runner connection, from its latest heartbeat.
struct RunnerConnInfo {
  std::string runner_id;
  std::string resource_id;
  std::vector<ResourceCapability> capabilities;

  // True when the selector asks by capability and the runner reports every
  // requested SQL privilege exactly.
  bool Matches(const RunnerSelector& selector) const;
  bool HasCapability(const ResourceCapability& capability) const;
  std::string String() const;
};

using RunnerConnectionManager =
    link::stream::ConnectionManager<ServerRunnerMessage, RunnerConnInfo>;
using RunnerConnectionInfo = link::stream::ConnectionInfo<ServerRunnerMessage, RunnerConnInfo>;

// A served Run stream with the ids its runner presented.
class RunnerStream : public link::stream::GrpcServerConnection<ServerRunnerMessage, RunnerMessage> {
 public:
  // `end` (may be null) ends the stream's serving with a status of the
  // dispatcher's choosing.
  RunnerStream(std::string resource_id, std::string runner_id,
               std::shared_ptr<link::stream::ServerEnd> end = nullptr)
      : resource_id_(std::move(resource_id)),
        runner_id_(std::move(runner_id)),
        end_(std::move(end)) {}
  const std::string& resource_id() const { return resource_id_; }
  const std::string& runner_id() const { return runner_id_; }
  const std::shared_ptr<link::stream::ServerEnd>& end() const { return end_; }

  // The dispatcher dropped what this runner sent: what it still sends on
  // this stream is dropped too, and the stream ends (see Drop).
  bool dropped() const { return dropped_.load(); }
  bool MarkDropped() { return !dropped_.exchange(true); }
  // The generation of the stream to the server on which a table-schema
  // message of this runner was last written (0: none).
  uint64_t table_generation() const { return table_generation_.load(); }
  void NoteTableSent(uint64_t generation) { table_generation_.store(generation); }

 private:
  const std::string resource_id_;
  const std::string runner_id_;
  const std::shared_ptr<link::stream::ServerEnd> end_;
  std::atomic<bool> dropped_{false};
  std::atomic<uint64_t> table_generation_{0};
};

// The ids of a served stream; throw "resourceID not found in context" and
// "runnerID not found in context" for a stream that is not a Run stream.
std::string ResourceIDOf(const link::stream::ServerMessageSender<ServerRunnerMessage>* conn);
std::string RunnerIDOf(const link::stream::ServerMessageSender<ServerRunnerMessage>* conn);

// The first value of the header named `header` (looked up in lower case),
// or "" when there is none.
std::string HeaderValue(const grpc::ServerContextBase& context, const std::string& header);
std::string ResourceIDFrom(const grpc::ServerContextBase& context,
                           const config::DispatcherConfiguration& cfg);
std::string RunnerIDFrom(const grpc::ServerContextBase& context,
                         const config::DispatcherConfiguration& cfg);

// The connection id "resource:runner" of a Run stream.
std::string RunnerConnectionID(const Context& ctx, const RunnerSenderPtr& conn);

std::shared_ptr<RunnerConnectionManager> NewRunnerConnectionManager();

// The connection chosen for `target_resource` and `selector`, or none.
std::optional<RunnerConnectionInfo> TargetConn(const RunnerConnectionManager& manager,
                                               const std::string& target_resource,
                                               const RunnerSelector& selector);

// What a runner must present to be served. With SPIFFE the TLS layer has
// verified its SVID against the trust bundle; its trust domain must be
// allowed. Otherwise it sends the agent's access key.
struct RunnerAuthentication {
  bool spiffe = false;
  std::vector<std::string> allowed_trust_domains;  // empty: the agent's own
  std::string own_trust_domain;
  std::string access_key_header = "x-access-key";
  std::string access_key;  // never logged
};

// "" when the caller of `context` may be served, else why not.
std::string CheckRunner(const grpc::ServerContextBase& context, const RunnerAuthentication& auth);

// How soon a runner refused for want of the Dispatch stream, or ended as its
// messages were dropped, is asked to try again: its reconnect waits no longer
// than that (link/stream/client.h).
inline constexpr Duration kRunnerRetryAfter = std::chrono::seconds(2);

// How long the dispatcher holds what a runner sends while it has no stream
// to the server: the reconnect back-off's ceiling, so that one failed
// reconnect costs nothing.
inline constexpr Duration kRunnerHoldLimit = std::chrono::seconds(60);

// How the Run stream reads a runner's message: a SQL result is kept in its
// wire form, as the unknown `sql` field of the RunnerMessage, and goes on to
// the server as it is (RunnerMessageHandler::Handle); what else the message
// holds is parsed as a RunnerMessage. A runner sends one payload a message:
// a result beside another payload is dropped.
struct RunnerWire {
  using Type = sentrel::link::RunnerWireMessage;
  static bool Take(Type& in, sentrel_stream::v1::RunnerMessage& out);
};

// Handles what runners send: heartbeats update the table, the rest goes to
// the server on the dispatcher's stream.
//
// While that stream is down (a send on it failed, and no new one has opened
// since), a forward waits for the next stream rather than failing: the
// runner's mailboxes fill behind it and hold the runner back, and what was
// held goes out on the new stream. A message whose write failed on the broken
// stream is sent again on the new one (a SQL result, taken over, is not).
// A forward that has waited `hold_limit` drops its message, as do the
// runner's later forwards on that stream, and ends the runner's stream with
// UNAVAILABLE and the retry trailer: the runner comes back, and its table
// streaming loads the server's hashes again, so that what was dropped is
// sent again. What was written on a stream that then ended may not have
// reached the server either: when the next stream opens, every runner whose
// table-schema messages went out on the one before is asked back the same
// way, once what it had queued has gone out on the new stream.
class RunnerMessageHandler : public proto::Runner_RunnerMessageHandler<const RunnerConnPtr> {
 public:
  using Envelope = sentrel_stream::v1::RunnerMessage;
  RunnerMessageHandler(std::shared_ptr<RunnerConnectionManager> manager)
      : manager_(std::move(manager)) {}

  // Set once the dispatcher's stream client exists.
  void SetStream(DispatchStreamClient* stream) { stream_.store(stream); }
  // Waits for the stream end with `ctx` (the agent's); set before runners
  // are served.
  void SetLife(const Context& ctx);
  void SetHoldLimit(Duration limit) { hold_limit_ = limit; }
  // A new stream to the server is open (its first heartbeat written).
  void StreamOpened();

  // One message read by RunnerWire: a result in its wire form is forwarded
  // as it is, taken out of `m` (the mailbox's own, which nothing reads
  // after); the rest goes through the payload switch.
  void Handle(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m);

  void HandleAck(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                 const sentrel_stream::v1::AckMessage& payload) override;
  void HandleMnexKnowledgeBases(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                                const sentrel_stream::v1::MNEXKnowledgeBasesMessage& p) override;
  void HandleMnexResources(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                           const sentrel_stream::v1::MNEXResourcesMessage& p) override;
  void HandleCatalog(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                     const sentrel_stream::v1::CatalogMessage& p) override;
  void HandleDeleteCatalog(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                           const sentrel_stream::v1::DeleteCatalogMessage& p) override;
  void HandleDeleteTableSchema(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                               const sentrel_stream::v1::DeleteTableSchemaMessage& p) override;
  void HandleEcho(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                  const sentrel_stream::v1::EchoResponseMessage& p) override;
  void HandleHeartbeat(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                       const sentrel_stream::v1::RunnerHeartbeatMessage& p) override;
  void HandleSql(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                 const sentrel_stream::v1::SQLMessageResponseMessage& p) override;
  void HandleStatsCollector(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                            const sentrel_stream::v1::StatsCollectorMessage& p) override;
  void HandleTableSchema(const Context& ctx, const RunnerConnPtr& conn, const Envelope& m,
                         const sentrel_stream::v1::TableSchemaMessage& p) override;

  // Routes one server request to a runner and returns once it is written to
  // the runner's stream; throws "no selector defined", "no runner matches
  // selector: %s", the runner stream's send error, "failed to send: stream is
  // broken" when the write fails, or "failed to send: " and the text of
  // `ctx`'s end when `ctx` ends first.
  void Route(const Context& ctx, const sentrel_stream::v1::ServerRunnerMessage& request);

 private:
  // Forwards `wire`, a serialized SQLMessageResponseMessage, as the result
  // of `m`, without parsing it.
  void ForwardSql(const RunnerConnPtr& conn, const Envelope& m, std::string wire);
  // Whether a forward's message is handed over to the stream (a SQL result,
  // which may be large: not copied, and not sent again) or copied (sent
  // again on the next stream when its write failed).
  enum class Handover { kCopy, kTake };
  // A forward with the runner's tags and `message_id`, payload set by `fill`.
  void Forward(const RunnerConnPtr& conn, const Envelope& m, const std::string& message_id,
               const std::function<void(sentrel_stream::v1::DispatcherRunnerMessage&)>& fill,
               Handover handover = Handover::kCopy);
  // Waits, from `since`, until a stream to the server is up: its generation,
  // or nullopt when `hold_limit_` passed first or the runner was dropped.
  // Throws when the agent stops.
  std::optional<uint64_t> AwaitStream(const RunnerStream& runner, TimePoint since);
  // A send on the stream of `generation` failed: it is down.
  void StreamFailed(uint64_t generation);
  // Drops what `runner` sends from now on and ends its stream.
  void Drop(RunnerStream& runner);
  // Asks `runner` back once what it queued has gone out: table-schema
  // messages of it were written on a stream that has ended.
  void AskBack(RunnerStream& runner);

  std::shared_ptr<RunnerConnectionManager> manager_;
  std::atomic<DispatchStreamClient*> stream_{nullptr};
  Duration hold_limit_ = kRunnerHoldLimit;

  std::mutex link_mu_;  // guards the link's state below
  std::condition_variable_any link_cv_;
  std::optional<Context> life_;
  bool up_ = false;          // the stream of generation_ is open and unbroken
  uint64_t generation_ = 0;  // streams opened so far
};

}  // namespace sentrel::link::dispatcher
