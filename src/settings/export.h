// The settings item that providers hand to the work pool, and the exporter
// that sends it to the server.
//
// `ProjectScopedSettings` carries one payload with the project it belongs to
// and the callbacks that learn the outcome. `PassThroughSettingsExporter`
// sends each item with one `SendSettings` call whose scope header (the
// configured `scope_grpc_header`) names the item's project; the channel's
// header interceptor leaves a scope set by the caller alone. A call failure
// or a response with a non-empty `error` text is reported to `OnError` and
// thrown; an empty `error` text counts as success. Each call is bounded by
// `send_timeout` (`kSendTimeout` by default): the work pool exports one item
// at a time, so a server that stops answering must not hold back every
// settings provider for ever.
//
// `SettingsClient` is the one call the exporter needs of the server's
// ingestion client, so that this component does not depend on start-up's
// client.
//
// Thread-safety: the exporter holds no state of its own; the work pool calls
// it from one task.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "workpool/exporter.h"

namespace sentrel::settings {

using Payload = sentrel_ingest::v1::SettingsIngestionPayload;
using Response = sentrel_ingest::v1::SettingsIngestionResponse;

inline constexpr Duration kSendTimeout = std::chrono::seconds(30);

// Metadata of one call, names in lower case.
using CallHeaders = std::vector<std::pair<std::string, std::string>>;

class SettingsClient {
 public:
  virtual ~SettingsClient() = default;
  // One SendSettings call with `headers` added to its metadata; throws
  // sentrel::Error when the call fails.
  virtual Response SendSettings(const Context& ctx, const Payload& payload,
                                const CallHeaders& headers) = 0;
};

struct ProjectScopedSettings {
  std::string project_id;
  Payload settings;
  workpool::CallbackHandler<Payload> callbacks;
};

// The scope header, lower-cased, with the project as its value (logged at
// debug level: "setting settings client context").
CallHeaders SetProjectID(const std::string& header, const std::string& project_id);

class PassThroughSettingsExporter : public workpool::ExporterFor<ProjectScopedSettings> {
 public:
  PassThroughSettingsExporter(std::shared_ptr<SettingsClient> client, std::string project_id_header,
                              Duration send_timeout = kSendTimeout)
      : client_(std::move(client)),
        project_id_header_(std::move(project_id_header)),
        send_timeout_(send_timeout) {}

  // Throws the call's error, or "error submitting settings: <text>".
  void ExportItem(const Context& ctx, ProjectScopedSettings item) override;

 private:
  std::shared_ptr<SettingsClient> client_;
  std::string project_id_header_;
  Duration send_timeout_;
};

}  // namespace sentrel::settings
