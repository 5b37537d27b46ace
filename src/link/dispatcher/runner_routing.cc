/*
 * Carries messages both ways between connected runners and the server: what a runner sends is
 * wrapped with the ids of its stream and sent on the server stream, and a server request goes to
 * one runner picked by connection id or capability. Handle takes SQL results in wire form and
 * leaves the rest to typed handlers; most of these end in Forward, while a heartbeat updates the
 * connection manager that Route searches. link_mu_ guards generation_, up_ and life_, through
 * which forwards wait out a lost server stream: StreamOpened starts a new generation and wakes
 * them, StreamFailed marks the current one down, and a wait beyond hold_limit_ drops the runner.
 */
#include "link/dispatcher/runner_routing.h"

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "link/dispatcher/runner_server.h"
#include "link/grpcclient/dial.h"
#include "log/log.h"
#include "proto/enum_text.h"
#include "proto/wire_field.h"

namespace sentrel::link::dispatcher {

namespace v1 = ::sentrel_stream::v1;

// Only SQL capabilities can match, and they are compared by privilege alone; any other field of
// the capability plays no part in the answer.
bool RunnerConnInfo::HasCapability(const ResourceCapability& capability) const {
  if (!capability.has_sql()) return false;
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const ResourceCapability& c) {
    return c.has_sql() && c.sql().privilege() == capability.sql().privilege();
  });
}

// Every capability the selector lists must be found, so one non-SQL entry makes the whole match
// fail. An empty list is matched by any runner, since the loop then finds nothing to refuse.
bool RunnerConnInfo::Matches(const RunnerSelector& selector) const {
  if (!selector.has_by_capability()) {
    // TargetConn settles by_id selectors itself, so from there this branch is reached only when
    // neither kind of selector is set.
    log::Warn()
        .Str("selector", selector.has_by_id() ? "*kvo_sentrel_stream.RunnerSelector_ById" : "<nil>")
        .Msg("unsupported capability selector type");
    return false;
  }
  for (const auto& required : selector.by_capability().capabilities()) {
    if (!required.has_sql() || !HasCapability(required)) return false;
  }
  return true;
}

std::string RunnerConnInfo::String() const {
  std::string list;
  for (const auto& c : capabilities) {
    if (!list.empty()) list += ' ';
    list += c.ShortDebugString();
  }
  return fmt::format("resource_id: {} capabilities: [{}]", resource_id, list);
}

namespace {

// Gives null both for a null pointer and for a sender that is not a RunnerStream; the two id
// lookups below turn that into an exception.
const RunnerStream* AsRunnerStream(
    const link::stream::ServerMessageSender<ServerRunnerMessage>* conn) {
  return dynamic_cast<const RunnerStream*>(conn);
}

}  // namespace

// Throws instead of returning an empty id, so code that runs after a successful call may rely on
// conn being a RunnerStream. Forward depends on this.
std::string ResourceIDOf(const link::stream::ServerMessageSender<ServerRunnerMessage>* conn) {
  const RunnerStream* s = AsRunnerStream(conn);
  if (!s) throw Error("resourceID not found in context");
  return s->resource_id();
}

std::string RunnerIDOf(const link::stream::ServerMessageSender<ServerRunnerMessage>* conn) {
  const RunnerStream* s = AsRunnerStream(conn);
  if (!s) throw Error("runnerID not found in context");
  return s->runner_id();
}

// gRPC holds metadata keys in lower case and find compares exactly, so the configured header name
// is lowered first. An absent header and one with an empty value both give an empty string. The
// value is copied by length because a string_ref need not end in a null byte.
std::string HeaderValue(const grpc::ServerContextBase& context, const std::string& header) {
  auto it = context.client_metadata().find(AsciiLower(header));
  if (it == context.client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

std::string ResourceIDFrom(const grpc::ServerContextBase& context,
                           const config::DispatcherConfiguration& cfg) {
  return HeaderValue(context, cfg.resource_id_grpc_header);
}

std::string RunnerIDFrom(const grpc::ServerContextBase& context,
                         const config::DispatcherConfiguration& cfg) {
  return HeaderValue(context, cfg.runner_id_grpc_header);
}

// Builds the key under which the manager holds a runner: resource "db1" with runner "a" gives
// "db1:a". A by_id selector is compared with this whole string in TargetConn, not with the runner
// id alone, so a change of format also changes which ids the server has to send.
std::string RunnerConnectionID(const Context&, const RunnerSenderPtr& conn) {
  std::string resource = ResourceIDOf(conn.get());
  return fmt::format("{}:{}", resource, RunnerIDOf(conn.get()));
}

std::shared_ptr<RunnerConnectionManager> NewRunnerConnectionManager() {
  return link::stream::NewConnectionManager<ServerRunnerMessage, RunnerConnInfo>(
      RunnerConnectionID, link::stream::ConnectionKind::kRunner);
}

// Returns the first match in the manager's iteration order, with no balancing between runners that
// match equally well. The target resource has to agree even when the selector names a connection
// by id.
std::optional<RunnerConnectionInfo> TargetConn(const RunnerConnectionManager& manager,
                                               const std::string& target_resource,
                                               const RunnerSelector& selector) {
  for (const auto& [id, info] : manager.Connections()) {
    const auto& meta = info.Metadata();
    // A connection without metadata can't be chosen, not even by its exact id, because there is no
    // resource to compare.
    if (!meta || meta->resource_id != target_resource) continue;
    bool match = selector.has_by_id() ? id == selector.by_id().id() : meta->Matches(selector);
    if (match) return info;
  }
  return std::nullopt;
}

// Returns an empty string when the runner is accepted and otherwise the reason for refusal, so a
// caller must treat non-empty as failure. With spiffe set, the access key is not looked at.
std::string CheckRunner(const grpc::ServerContextBase& context, const RunnerAuthentication& auth) {
  if (auth.spiffe) {
    // The TLS layer has verified the chain; the id's rules are the server's.
    std::vector<std::string> ids;
    for (const auto& v : context.auth_context()->FindPropertyValues("peer_spiffe_id")) {
      ids.emplace_back(v.data(), v.size());
    }
    link::grpcclient::SpiffeDialSettings rules;
    rules.own_trust_domain = auth.own_trust_domain;
    rules.allowed_trust_domains = auth.allowed_trust_domains;
    return link::grpcclient::CheckPeerSpiffeID(ids, rules, "runner");
  }
  // Without this check an empty configured key would equal the empty string HeaderValue gives for
  // a missing header, and a runner presenting nothing would pass.
  if (auth.access_key.empty()) return "no access key is configured to check runners against";
  std::string presented = HeaderValue(context, auth.access_key_header);
  // Constant time in the key's length: the comparison tells nothing of
  // how much of a wrong key was right.
  if (presented.size() != auth.access_key.size() ||
      CRYPTO_memcmp(presented.data(), auth.access_key.data(), presented.size()) != 0) {
    return "runner presented no valid access key";
  }
  return "";
}

namespace {
// A result from which on the memory it took is given back at once.
constexpr size_t kLargeResultBytes = size_t{1} << 20;
}  // namespace

// Builds the outgoing message once, then loops until it is sent, the hold limit passes or an error
// is thrown. Each turn waits for a live stream and remembers its generation, so a failure is
// charged to the stream that was used. The calling thread is blocked for the whole wait.
void RunnerMessageHandler::Forward(const RunnerConnPtr& conn, const Envelope& m,
                                   const std::string& message_id,
                                   const std::function<void(v1::DispatcherRunnerMessage&)>& fill,
                                   Handover handover) {
  std::string resource = ResourceIDOf(conn.get());
  std::string runner = RunnerIDOf(conn.get());
  DispatcherMessage out;
  auto* r = out.mutable_runner_message();
  r->set_message_id(message_id);
  if (m.has_correlation_id()) r->set_correlation_id(m.correlation_id());
  // Both ids come from the runner's stream, not from the message it sent.
  r->set_target_resource(resource);
  r->set_runner_id(runner);
  // Runs once, before the loop, so a fill that moves its data, as ForwardSql's does, is not called
  // again on a retry.
  fill(*r);
  // The result can't be null here: ResourceIDOf above has already thrown if conn is not a
  // RunnerStream.
  auto* stream = const_cast<RunnerStream*>(dynamic_cast<const RunnerStream*>(conn.get()));
  const bool taken = handover == Handover::kTake;
  // What table streaming sends again once the runner is back.
  const bool table = r->has_table_schema() || r->has_catalog() || r->has_delete_table_schema() ||
                     r->has_delete_catalog();
  // Taken before the loop so that all retries share one hold limit. With a limit of 30 s and a
  // stream that fails 20 s in, the next wait has 10 s left, not another 30.
  const TimePoint since = SteadyClock::now();
  for (;;) {
    std::optional<uint64_t> generation = AwaitStream(*stream, since);
    if (!generation) {
      Drop(*stream);
      throw Error(fmt::format("message dropped: no stream to the server for {}",
                              FormatDuration(hold_limit_)));
    }
    DispatchStreamClient* client = stream_.load();
    // Thrown outside the try below, so a missing client ends the forward at once instead of going
    // round the loop.
    if (!client) throw link::stream::ClientNotStartedError();
    try {
      if (taken) {
        client->SendTaken(std::move(out));
      } else {
        client->Send(out);
      }
      if (table) {
        stream->NoteTableSent(*generation);
        // A stream that opened meanwhile did not see this send: the one it
        // went on may have ended already.
        bool ended;
        {
          std::lock_guard lock(link_mu_);
          ended = generation_ != *generation;
        }
        if (ended) AskBack(*stream);
      }
      return;
    } catch (const link::stream::ClientNotStartedError&) {
      // Marking the stream down makes the next AwaitStream block until StreamOpened; with up_
      // still set the loop would spin on the same failure.
      StreamFailed(*generation);
    } catch (const link::stream::StreamError& e) {
      // A full write queue is the server being slow, not gone.
      if (e.status().error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) throw;
      StreamFailed(*generation);
      // The message was moved into SendTaken and can't be sent a second time. With a plain Send,
      // out is still whole and the loop tries again.
      if (taken) throw;
    }
  }
}

namespace {

// The delay goes out as a decimal count of milliseconds, so a delay of two seconds would read
// "2000".
link::stream::ServerEnd::Trailers RetryTrailer() {
  return {{std::string(link::stream::kRetryAfterMetadata),
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(kRunnerRetryAfter).count())}};
}

}  // namespace

// Sets the context whose end breaks off waits in AwaitStream. Each wait copies it at its start, so
// a later call does not reach waits already under way.
void RunnerMessageHandler::SetLife(const Context& ctx) {
  std::lock_guard lock(link_mu_);
  life_ = ctx;
}

// Starts a new generation, wakes the held forwards and asks back runners whose table messages went
// out on the previous stream. The first opening only moves generation_ from 0 to 1, as nothing was
// sent before it.
void RunnerMessageHandler::StreamOpened() {
  std::vector<RunnerStream*> lost;
  std::vector<RunnerSenderPtr> held;  // keeps them while they are asked back
  {
    std::lock_guard lock(link_mu_);
    // Before the held forwards go on the new stream and note it; a send
    // still under way notes itself after this look, and sees the new
    // generation (Forward).
    if (generation_ > 0) {
      for (const auto& [id, info] : manager_->Connections()) {
        auto* runner = dynamic_cast<RunnerStream*>(info.Connection().get());
        // On the second opening generation_ is still 1 here, so runners that noted a table send on
        // stream 1 are collected, and only then does it become 2. Incrementing first would make
        // this comparison miss them.
        if (runner && runner->table_generation() == generation_) {
          lost.push_back(runner);
          held.push_back(info.Connection());
        }
      }
    }
    ++generation_;
    up_ = true;
  }
  link_cv_.notify_all();
  // Done after link_mu_ is released, so that draining runner streams does not hold up forwards
  // that need the lock.
  for (RunnerStream* runner : lost) AskBack(*runner);
}

// Ends the runner's stream with UNAVAILABLE and a retry delay. A runner without a server end is
// left alone.
void RunnerMessageHandler::AskBack(RunnerStream& runner) {
  if (!runner.end()) return;
  log::Info()
      .Str("resource_id", PeerTextForLog(runner.resource_id()))
      .Str("runner_id", PeerTextForLog(runner.runner_id()))
      .Msg("stream to the server reopened: asking the runner back to send again what was lost");
  runner.end()->Drain(
      grpc::Status(grpc::StatusCode::UNAVAILABLE,
                   "dispatcher reconnected to the server: what the runner sent may be lost"),
      RetryTrailer());
}

// Several forwards may report the same broken stream, and some may do so late. A report from
// generation 1 arriving after stream 2 has opened is ignored, so it can't mark the new stream
// down; a repeated report for the current one does nothing more.
void RunnerMessageHandler::StreamFailed(uint64_t generation) {
  std::lock_guard lock(link_mu_);
  if (generation != generation_ || !up_) return;
  up_ = false;
  log::Info().Msg("no stream to the server: holding what runners send until the next one opens");
}

// Returns the generation to send on, or nothing when the runner was dropped or the hold limit
// passed. The limit counts from since, not from this call.
std::optional<uint64_t> RunnerMessageHandler::AwaitStream(const RunnerStream& runner,
                                                          TimePoint since) {
  std::unique_lock lock(link_mu_);
  if (up_ && !runner.dropped()) return generation_;
  const Context life = life_.value_or(Context::Background());
  WaitUntil(life, link_cv_, lock, since + hold_limit_, [&] { return up_ || runner.dropped(); });
  // Tested before up_, so a forward of a dropped runner gives up even if a stream has opened in
  // the meantime.
  if (runner.dropped()) return std::nullopt;
  if (up_) return generation_;
  // Tells the two remaining causes apart: if the context has ended this throws, and if the time
  // ran out the empty result below makes Forward drop the runner.
  life.ThrowIfDone();
  return std::nullopt;
}

// Several forwards of one runner can time out together; the log entry and the end of the stream
// happen only for a call where MarkDropped returns true.
void RunnerMessageHandler::Drop(RunnerStream& runner) {
  if (runner.MarkDropped()) {
    log::Warn()
        .Str("resource_id", PeerTextForLog(runner.resource_id()))
        .Str("runner_id", PeerTextForLog(runner.runner_id()))
        .Dur("held", hold_limit_)
        .Msg("no stream to the server: dropping what the runner sends and ending its stream");
    if (runner.end()) {
      runner.end()->End(
          grpc::Status(grpc::StatusCode::UNAVAILABLE,
                       "dispatcher dropped the runner's messages: no stream to the server"),
          RetryTrailer());
    }
  }
  link_cv_.notify_all();  // its other forwards give up too
}

void RunnerMessageHandler::HandleAck(const Context&, const RunnerConnPtr& conn, const Envelope& m,
                                     const v1::AckMessage& payload) {
  log::Info()
      .Str("message_id", payload.message_id())
      .Str("correlation_id", m.correlation_id())
      .Str("resource_id", ResourceIDOf(conn.get()))
      .Str("status", proto::EnumText(payload.status()))
      .Msg("runner ack received, forwarding to sentrel server");
  // Two ids are in play: the payload's message_id stays inside the ack, while the envelope's own
  // id becomes the id of the forwarded message.
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_ack() = payload; });
}

void RunnerMessageHandler::HandleMnexKnowledgeBases(const Context&, const RunnerConnPtr& conn,
                                                    const Envelope& m,
                                                    const v1::MNEXKnowledgeBasesMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_mnex_knowledge_bases() = p; });
}

void RunnerMessageHandler::HandleMnexResources(const Context&, const RunnerConnPtr& conn,
                                               const Envelope& m,
                                               const v1::MNEXResourcesMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_mnex_resources() = p; });
}

void RunnerMessageHandler::HandleCatalog(const Context&, const RunnerConnPtr& conn,
                                         const Envelope& m, const v1::CatalogMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_catalog() = p; });
}

void RunnerMessageHandler::HandleDeleteCatalog(const Context&, const RunnerConnPtr& conn,
                                               const Envelope& m,
                                               const v1::DeleteCatalogMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_delete_catalog() = p; });
}

void RunnerMessageHandler::HandleDeleteTableSchema(const Context&, const RunnerConnPtr& conn,
                                                   const Envelope& m,
                                                   const v1::DeleteTableSchemaMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_delete_table_schema() = p; });
}

void RunnerMessageHandler::HandleEcho(const Context&, const RunnerConnPtr& conn, const Envelope& m,
                                      const v1::EchoResponseMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { r.mutable_echo()->set_content(p.content()); });
}

// Heartbeats stop here and are not forwarded. The info is built anew each time, so the
// capabilities in the latest heartbeat replace the earlier list; one that lists none leaves the
// runner unable to match a selector that requires any.
void RunnerMessageHandler::HandleHeartbeat(const Context& ctx, const RunnerConnPtr& conn,
                                           const Envelope&, const v1::RunnerHeartbeatMessage& p) {
  std::string id = RunnerConnectionID(ctx, conn);
  RunnerConnInfo info;
  info.resource_id = ResourceIDOf(conn.get());
  info.runner_id = RunnerIDOf(conn.get());
  info.capabilities.assign(p.capabilities().begin(), p.capabilities().end());
  // The text form walks the message by reflection: only for a log that
  // writes it.
  if (log::Event event = log::Debug(); event.enabled()) {
    event.Str("connection_id", id).Str("message", p.ShortDebugString()).Msg("runner heartbeat");
  }
  manager_->Update(ctx, conn, std::move(info));
}

// Splits a message in which only the SQL payload is a declared field, the others having been
// parsed as unknown fields. Those are serialized and parsed again as a RunnerMessage, and the SQL
// bytes are then attached unparsed. Returns false if either step fails; in is consumed on success
// when its SQL bytes are moved out.
bool RunnerWire::Take(Type& in, v1::RunnerMessage& out) {
  // The message's other fields: its ids and any other payload, small.
  std::string rest;
  if (!in.GetReflection()->GetUnknownFields(in).SerializeToString(&rest) ||
      !out.ParseFromString(rest)) {
    return false;
  }
  // The SQL bytes are attached only when no other payload was parsed. They leave message_case
  // unset, which is the state Handle looks for.
  if (in.has_sql() && out.message_case() == v1::RunnerMessage::MESSAGE_NOT_SET) {
    proto::SetWireField(out, v1::RunnerMessage::kSqlFieldNumber, std::move(*in.mutable_sql()));
  }
  return true;
}

// An unset message_case may mean an SQL result carried as raw bytes or no payload at all. Only
// when the SQL field is found is it forwarded here; otherwise the message goes to the ordinary
// dispatch.
void RunnerMessageHandler::Handle(const Context& ctx, const RunnerConnPtr& conn,
                                  const Envelope& m) {
  if (m.message_case() == Envelope::MESSAGE_NOT_SET) {
    // The message is the mailbox's own, not a constant, and is this
    // handler's to consume: the result is taken out, not copied.
    if (std::optional<std::string> wire =
            proto::TakeWireField(const_cast<Envelope&>(m), Envelope::kSqlFieldNumber)) {
      return ForwardSql(conn, m, std::move(*wire));
    }
  }
  proto::Runner_HandleRunnerMessage<const RunnerConnPtr>(ctx, conn, *this, m);
}

// Serves an SQL result that arrived parsed: it is turned back into bytes so that both routes meet
// in ForwardSql. Serialization has to come before the swap, which leaves p empty.
void RunnerMessageHandler::HandleSql(const Context&, const RunnerConnPtr& conn, const Envelope& m,
                                     const v1::SQLMessageResponseMessage& p) {
  std::string wire;
  p.SerializeToString(&wire);
  {
    // The payload is this handler's to consume (nothing reads it after, and
    // the message is the mailbox's own, not a constant): its rows go now,
    // before the send, rather than when the message is let go of.
    v1::SQLMessageResponseMessage gone;
    gone.Swap(const_cast<v1::SQLMessageResponseMessage*>(&p));
  }
  ForwardSql(conn, m, std::move(wire));
}

// Unlike the other handlers this gives the forwarded message a new id; the link to the request is
// the correlation id, which Forward copies when the runner set one. The bytes are handed over, so
// a stream error during the send is thrown to the caller instead of retried.
void RunnerMessageHandler::ForwardSql(const RunnerConnPtr& conn, const Envelope& m,
                                      std::string wire) {
  // Results carry rows: only their ids go to the log.
  log::Info()
      .Str("resource_id", ResourceIDOf(conn.get()))
      .Str("runner_id", RunnerIDOf(conn.get()))
      .Str("message", m.message_id())
      .Msg("runner sql received, forwarding to sentrel server");
  // Forwarded in its wire form: a copy of the message would cost several
  // times the result's bytes, one per row and value.
  const size_t bytes = wire.size();
  Forward(
      conn, m, NewUUID(),
      [&](v1::DispatcherRunnerMessage& r) {
        proto::SetWireField(r, v1::DispatcherRunnerMessage::kSqlFieldNumber, std::move(wire));
      },
      Handover::kTake);
  // What a large result took goes back to the system, not to the heap's
  // free lists for ever.
  if (bytes >= kLargeResultBytes) malloc_trim(0);
}

// Forwards the statistics with an origin built anew, in which the node id is the runner id of the
// stream. Messages without inner data are dropped silently.
void RunnerMessageHandler::HandleStatsCollector(const Context&, const RunnerConnPtr& conn,
                                                const Envelope& m,
                                                const v1::StatsCollectorMessage& p) {
  if (!p.has_data() || !p.data().has_data()) return;
  std::string resource = ResourceIDOf(conn.get());
  std::string runner = RunnerIDOf(conn.get());
  Forward(conn, m, m.message_id(), [&](auto& r) {
    auto* push = r.mutable_stats_collector()->mutable_data();
    *push = p.data();
    // Only the fields copied below survive from the runner's origin; a field added to PGInstance
    // later would be lost here unless it is copied too.
    sentr::model::PGInstance origin;
    const auto& from = p.data().origin();
    origin.set_type(from.type());
    origin.set_project_id(from.project_id());
    origin.set_cluster_id(from.cluster_id());
    if (from.has_group_id()) origin.set_group_id(from.group_id());
    origin.set_node_id(runner);
    // For these two types an empty cluster id is filled with the resource id: with resource "db1",
    // an empty id becomes "db1" while "c9" stays "c9". Other types keep an empty id as it is.
    if ((origin.type() == sentr::model::SELF_HOSTED_TQS ||
         origin.type() == sentr::model::SELF_HOSTED_K8S_MVK) &&
        origin.cluster_id().empty()) {
      origin.set_cluster_id(resource);
    }
    *push->mutable_origin() = std::move(origin);
  });
}

void RunnerMessageHandler::HandleTableSchema(const Context&, const RunnerConnPtr& conn,
                                             const Envelope& m, const v1::TableSchemaMessage& p) {
  Forward(conn, m, m.message_id(), [&](auto& r) { *r.mutable_table_schema() = p; });
}

// Sends a server request to one matching runner and blocks until the write is reported or ctx
// ends. Each failure is thrown: no selector, no match, ctx ended or a failed write.
void RunnerMessageHandler::Route(const Context& ctx, const v1::ServerRunnerMessage& request) {
  if (!request.has_selector()) throw Error("no selector defined");
  auto target = TargetConn(*manager_, request.target_resource(), request.selector());
  if (!target) {
    throw Error(
        fmt::format("no runner matches selector: {}", request.selector().ShortDebugString()));
  }
  // Dispatched means written to the runner's stream: a write that fails
  // after the message was queued fails the request.
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<bool> written;
  };
  // Shared with the callback because Route may leave early when ctx ends; the callback can still
  // run later and needs the mutex and flag to be alive.
  auto outcome = std::make_shared<Outcome>();
  target->Connection()->SendThen(request, [outcome](bool ok) {
    {
      std::lock_guard lock(outcome->mu);
      outcome->written = ok;
    }
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  // An empty written means no report yet, which is why it is an optional and not a plain bool: a
  // failed write must also end the wait.
  if (!WaitUntil(ctx, outcome->cv, lock, [&] { return outcome->written.has_value(); })) {
    throw Error(fmt::format("failed to send: {}", ctx.ErrText()));
  }
  if (!*outcome->written) throw Error("failed to send: stream is broken");
}

}  // namespace sentrel::link::dispatcher
