// The stream types of the dispatcher's two links: the Dispatch stream it
// keeps to the server, and the Run streams it serves to runners.
#pragma once

#include "kvo-api-sentrel-stream/stream.pb.h"
#include "link/stream/client.h"
#include "link/stream/server.h"

namespace sentrel::link::dispatcher {

using sentrel_stream::v1::DispatcherMessage;
using sentrel_stream::v1::RunnerMessage;
using sentrel_stream::v1::ServerMessage;
using sentrel_stream::v1::ServerRunnerMessage;

using DispatchConn = link::stream::ClientConnection<DispatcherMessage, ServerMessage>;
using DispatchConnPtr = link::stream::ConnectionPtr<DispatcherMessage, ServerMessage>;
using DispatchStreamPtr = link::stream::StreamPtr<DispatcherMessage, ServerMessage>;
using DispatchStreamClient = link::stream::Client<DispatcherMessage, ServerMessage>;
using DispatchConnector = link::stream::ConnectorFunc<DispatcherMessage, ServerMessage>;

using RunnerConnPtr = link::stream::ServerConnPtr<ServerRunnerMessage, RunnerMessage>;
using RunnerSenderPtr = link::stream::SenderPtr<ServerRunnerMessage>;

}  // namespace sentrel::link::dispatcher
