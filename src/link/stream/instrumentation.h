// Metrics around the processing functions of the stream clients and of the
// stream server: messages counted by outcome, their encoded sizes summed and
// their processing timed, labelled by payload type and authorization scope.
//
// The wrappers keep no state and let the wrapped processor's result (or
// exception) through unchanged. Sizes are added before the processor runs;
// count and duration after it returned.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/stream/client.h"
#include "link/stream/server.h"

namespace sentrel::link::stream {

// Who a stream was authorised as. The agent's Contexts carry no values, so
// no token ever holds one and every lookup yields the empty record.
struct AuthorizationScope {
  std::string location_id;
  std::string organization_id;
  std::string project_id;
  bool trusted_local_connection = false;

  // "managed" for a trusted local connection, else ScopeFromProjectID.
  std::string Scope() const;
};

AuthorizationScope AuthorizationScopeFrom(const Context& ctx);

// Drops a leading "prj_" (case-sensitive) and lowers the rest.
std::string ScopeFromProjectID(std::string_view project_id);

namespace internal {
std::string PayloadTypeName(const google::protobuf::Message& envelope, int payload_case);
}  // namespace internal

// "*kvo_sentrel_stream.<Envelope>_<Alternative>" of the envelope's payload
// one-of, "<nil>" when none is set. Named from a table made when the agent
// is built (proto/oneof_names.h): no descriptor is built for it.
template <typename Envelope>
std::string PayloadTypeName(const Envelope& envelope) {
  return internal::PayloadTypeName(envelope, static_cast<int>(envelope.message_case()));
}
// A ServerMessage is named by the payload of the message it carries, or
// "unknown" when it carries none.
std::string MessageTypeName(const sentrel_stream::v1::ServerMessage& message);
inline std::string MessageTypeName(const sentrel_stream::v1::ServerRunnerMessage& message) {
  return PayloadTypeName(message);
}
// A runner's message whose SQL result is held in its wire form (as an
// unknown field) is named as the result it carries.
std::string MessageTypeName(const sentrel_stream::v1::RunnerMessage& message);

// Records one processing: the size before, the outcome and duration after.
class ProcessingRecord {
 public:
  ProcessingRecord(std::string scope, std::string message_type, size_t size);
  void Done(bool failed);

 private:
  std::string scope_;
  std::string message_type_;
  TimePoint start_;
};

namespace internal {

template <typename Fn, typename Conn, typename Msg>
void RunInstrumented(const Fn& fn, const Context& ctx, const Conn& conn, const Msg& msg) {
  // The processing token derives from the stream's token, which would carry
  // the scope.
  ProcessingRecord record(AuthorizationScopeFrom(ctx).Scope(), MessageTypeName(msg),
                          msg.ByteSizeLong());
  try {
    fn(ctx, conn, msg);
  } catch (...) {
    record.Done(true);
    throw;
  }
  record.Done(false);
}

}  // namespace internal

using DispatcherProcessorFunc =
    ClientProcessorFunc<sentrel_stream::v1::DispatcherMessage, sentrel_stream::v1::ServerMessage>;
using RunnerProcessorFunc =
    ClientProcessorFunc<sentrel_stream::v1::RunnerMessage, sentrel_stream::v1::ServerRunnerMessage>;
using DispatcherServerProcessorFunc =
    ServerProcessorFunc<sentrel_stream::v1::ServerRunnerMessage, sentrel_stream::v1::RunnerMessage>;

template <typename Fn>
Fn Instrumented(Fn fn) {
  return [fn = std::move(fn)](const Context& ctx, const auto& conn, const auto& msg) {
    internal::RunInstrumented(fn, ctx, conn, msg);
  };
}

inline DispatcherProcessorFunc NewInstrumentedDispatcherProcessorFunc(DispatcherProcessorFunc fn) {
  return Instrumented(std::move(fn));
}
inline RunnerProcessorFunc NewInstrumentedRunnerProcessorFunc(RunnerProcessorFunc fn) {
  return Instrumented(std::move(fn));
}
inline DispatcherServerProcessorFunc NewInstrumentedDispatcherServerProcessorFunc(
    DispatcherServerProcessorFunc fn) {
  return Instrumented(std::move(fn));
}

}  // namespace sentrel::link::stream
