// Payload switches of the stream envelopes.
//
// A component that receives envelopes implements the handler interface of
// the envelope and hands every received envelope to its switch, which calls
// the operation of the envelope's payload case:
//
//   switch                                  envelope               received by
//   Dispatcher_HandleServerMessage          ServerMessage          dispatcher, from the server
//   Dispatcher_HandleServerLocationMessage  ServerLocationMessage  dispatcher, from the server
//   Runner_HandleRunnerMessage              RunnerMessage          dispatcher, from a runner
//   Runner_HandleServerRunnerMessage        ServerRunnerMessage    runner, from the dispatcher
//
// Every operation gets (ctx, stream, envelope, payload): the stream the
// envelope arrived on, so that the handler can answer on it, the whole
// envelope for its ids, and the payload. `Stream` is the caller's stream type
// (the switches only pass it on). A handler reports failure by throwing; the
// switch lets the exception through.
//
// An envelope without a payload, or with a payload case that this code does
// not know, throws UnknownMessageTypeError: gRPC status UNIMPLEMENTED with
// "unknown message type: <nil>" for no payload, or with the payload's full
// message name. A payload at a field number the schema lacks decodes as an
// unknown field, so it arrives here as "no payload".
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::proto {

class UnknownMessageTypeError : public Error {
 public:
  // `envelope` is the envelope's type, `payload_case` its one-of case number
  // (0 for none).
  UnknownMessageTypeError(const google::protobuf::Descriptor& envelope, int payload_case);

  // UNIMPLEMENTED with the error's text.
  grpc::Status status() const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, what()); }
};

// ServerMessage: a location request or a runner request.
template <typename Stream>
class Dispatcher_ServerMessageHandler {
 public:
  virtual ~Dispatcher_ServerMessageHandler() = default;
  virtual void HandleLocationMessage(const Context& ctx, Stream& stream,
                                     const sentrel_stream::v1::ServerMessage& envelope,
                                     const sentrel_stream::v1::ServerLocationMessage& payload) = 0;
  virtual void HandleRunnerMessage(const Context& ctx, Stream& stream,
                                   const sentrel_stream::v1::ServerMessage& envelope,
                                   const sentrel_stream::v1::ServerRunnerMessage& payload) = 0;
};

// ServerLocationMessage: what the server asks of the location itself.
template <typename Stream>
class Dispatcher_ServerLocationMessageHandler {
 public:
  using Envelope = sentrel_stream::v1::ServerLocationMessage;
  virtual ~Dispatcher_ServerLocationMessageHandler() = default;
  virtual void HandleAck(const Context& ctx, Stream& stream, const Envelope& envelope,
                         const sentrel_stream::v1::AckMessage& payload) = 0;
  virtual void HandleEcho(const Context& ctx, Stream& stream, const Envelope& envelope,
                          const sentrel_stream::v1::EchoRequestMessage& payload) = 0;
  virtual void HandleImageDiscoveryConfig(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::ImageDiscoveryConfigResponseMessage& payload) = 0;
  virtual void HandleKubernetesApply(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::ApplyKubernetesResourceMessage& payload) = 0;
  virtual void HandleKubernetesDelete(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::DeleteKubernetesResourceMessage& payload) = 0;
  virtual void HandleKubernetesSyncedResourceVersions(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::SyncedKubernetesResourceVersionsMessage& payload) = 0;
};

// RunnerMessage: what a runner sends its dispatcher.
template <typename Stream>
class Runner_RunnerMessageHandler {
 public:
  using Envelope = sentrel_stream::v1::RunnerMessage;
  virtual ~Runner_RunnerMessageHandler() = default;
  virtual void HandleAck(const Context& ctx, Stream& stream, const Envelope& envelope,
                         const sentrel_stream::v1::AckMessage& payload) = 0;
  virtual void HandleMnexKnowledgeBases(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::MNEXKnowledgeBasesMessage& payload) = 0;
  virtual void HandleMnexResources(const Context& ctx, Stream& stream, const Envelope& envelope,
                                   const sentrel_stream::v1::MNEXResourcesMessage& payload) = 0;
  virtual void HandleCatalog(const Context& ctx, Stream& stream, const Envelope& envelope,
                             const sentrel_stream::v1::CatalogMessage& payload) = 0;
  virtual void HandleDeleteCatalog(const Context& ctx, Stream& stream, const Envelope& envelope,
                                   const sentrel_stream::v1::DeleteCatalogMessage& payload) = 0;
  virtual void HandleDeleteTableSchema(
      const Context& ctx, Stream& stream, const Envelope& envelope,
      const sentrel_stream::v1::DeleteTableSchemaMessage& payload) = 0;
  virtual void HandleEcho(const Context& ctx, Stream& stream, const Envelope& envelope,
                          const sentrel_stream::v1::EchoResponseMessage& payload) = 0;
  virtual void HandleHeartbeat(const Context& ctx, Stream& stream, const Envelope& envelope,
                               const sentrel_stream::v1::RunnerHeartbeatMessage& payload) = 0;
  virtual void HandleSql(const Context& ctx, Stream& stream, const Envelope& envelope,
                         const sentrel_stream::v1::SQLMessageResponseMessage& payload) = 0;
  virtual void HandleStatsCollector(const Context& ctx, Stream& stream, const Envelope& envelope,
                                    const sentrel_stream::v1::StatsCollectorMessage& payload) = 0;
  virtual void HandleTableSchema(const Context& ctx, Stream& stream, const Envelope& envelope,
                                 const sentrel_stream::v1::TableSchemaMessage& payload) = 0;
};

// ServerRunnerMessage: what the server, through the dispatcher, asks of a runner.
template <typename Stream>
class Runner_ServerRunnerMessageHandler {
 public:
  using Envelope = sentrel_stream::v1::ServerRunnerMessage;
  virtual ~Runner_ServerRunnerMessageHandler() = default;
  virtual void HandleAck(const Context& ctx, Stream& stream, const Envelope& envelope,
                         const sentrel_stream::v1::AckMessage& payload) = 0;
  virtual void HandleMnex(const Context& ctx, Stream& stream, const Envelope& envelope,
                          const sentrel_stream::v1::MNEXRequestMessage& payload) = 0;
  virtual void HandleAsyncSql(const Context& ctx, Stream& stream, const Envelope& envelope,
                              const sentrel_stream::v1::AsyncSQLMessageRequestMessage& payload) = 0;
  virtual void HandleEcho(const Context& ctx, Stream& stream, const Envelope& envelope,
                          const sentrel_stream::v1::EchoRequestMessage& payload) = 0;
  virtual void HandleSql(const Context& ctx, Stream& stream, const Envelope& envelope,
                         const sentrel_stream::v1::SQLMessageRequestMessage& payload) = 0;
};

// The switches name every case and no default, so that the compiler reports
// a case added to the schema and left out here.

template <typename Stream>
void Dispatcher_HandleServerMessage(const Context& ctx, Stream& stream,
                                    Dispatcher_ServerMessageHandler<Stream>& handler,
                                    const sentrel_stream::v1::ServerMessage& m) {
  using M = sentrel_stream::v1::ServerMessage;
  switch (m.message_case()) {
    case M::kLocationMessage:
      return handler.HandleLocationMessage(ctx, stream, m, m.location_message());
    case M::kRunnerMessage:
      return handler.HandleRunnerMessage(ctx, stream, m, m.runner_message());
    case M::MESSAGE_NOT_SET:
      break;
  }
  throw UnknownMessageTypeError(*m.GetDescriptor(), m.message_case());
}

template <typename Stream>
void Dispatcher_HandleServerLocationMessage(
    const Context& ctx, Stream& stream, Dispatcher_ServerLocationMessageHandler<Stream>& handler,
    const sentrel_stream::v1::ServerLocationMessage& m) {
  using M = sentrel_stream::v1::ServerLocationMessage;
  switch (m.message_case()) {
    case M::kAck:
      return handler.HandleAck(ctx, stream, m, m.ack());
    case M::kEcho:
      return handler.HandleEcho(ctx, stream, m, m.echo());
    case M::kKubernetesApply:
      return handler.HandleKubernetesApply(ctx, stream, m, m.kubernetes_apply());
    case M::kKubernetesDelete:
      return handler.HandleKubernetesDelete(ctx, stream, m, m.kubernetes_delete());
    case M::kImageDiscoveryConfig:
      return handler.HandleImageDiscoveryConfig(ctx, stream, m, m.image_discovery_config());
    case M::kKubernetesSyncedResourceVersions:
      return handler.HandleKubernetesSyncedResourceVersions(
          ctx, stream, m, m.kubernetes_synced_resource_versions());
    case M::MESSAGE_NOT_SET:
      break;
  }
  throw UnknownMessageTypeError(*m.GetDescriptor(), m.message_case());
}

template <typename Stream>
void Runner_HandleRunnerMessage(const Context& ctx, Stream& stream,
                                Runner_RunnerMessageHandler<Stream>& handler,
                                const sentrel_stream::v1::RunnerMessage& m) {
  using M = sentrel_stream::v1::RunnerMessage;
  switch (m.message_case()) {
    case M::kAck:
      return handler.HandleAck(ctx, stream, m, m.ack());
    case M::kHeartbeat:
      return handler.HandleHeartbeat(ctx, stream, m, m.heartbeat());
    case M::kSql:
      return handler.HandleSql(ctx, stream, m, m.sql());
    case M::kEcho:
      return handler.HandleEcho(ctx, stream, m, m.echo());
    case M::kStatsCollector:
      return handler.HandleStatsCollector(ctx, stream, m, m.stats_collector());
    case M::kMnexKnowledgeBases:
      return handler.HandleMnexKnowledgeBases(ctx, stream, m, m.mnex_knowledge_bases());
    case M::kMnexResources:
      return handler.HandleMnexResources(ctx, stream, m, m.mnex_resources());
    case M::kTableSchema:
      return handler.HandleTableSchema(ctx, stream, m, m.table_schema());
    case M::kCatalog:
      return handler.HandleCatalog(ctx, stream, m, m.catalog());
    case M::kDeleteTableSchema:
      return handler.HandleDeleteTableSchema(ctx, stream, m, m.delete_table_schema());
    case M::kDeleteCatalog:
      return handler.HandleDeleteCatalog(ctx, stream, m, m.delete_catalog());
    case M::MESSAGE_NOT_SET:
      break;
  }
  throw UnknownMessageTypeError(*m.GetDescriptor(), m.message_case());
}

template <typename Stream>
void Runner_HandleServerRunnerMessage(const Context& ctx, Stream& stream,
                                      Runner_ServerRunnerMessageHandler<Stream>& handler,
                                      const sentrel_stream::v1::ServerRunnerMessage& m) {
  using M = sentrel_stream::v1::ServerRunnerMessage;
  switch (m.message_case()) {
    case M::kAck:
      return handler.HandleAck(ctx, stream, m, m.ack());
    case M::kSql:
      return handler.HandleSql(ctx, stream, m, m.sql());
    case M::kEcho:
      return handler.HandleEcho(ctx, stream, m, m.echo());
    case M::kMnex:
      return handler.HandleMnex(ctx, stream, m, m.mnex());
    case M::kAsyncSql:
      return handler.HandleAsyncSql(ctx, stream, m, m.async_sql());
    case M::MESSAGE_NOT_SET:
      break;
  }
  throw UnknownMessageTypeError(*m.GetDescriptor(), m.message_case());
}

}  // namespace sentrel::proto
