// The consumer of the schema flow: sends each `ProjectScopedSchema` at once
// with `SendSchema` (payload version "v0.2.0", the item's one schema, the
// item's project id under `project_id_header`) and reports the outcome
// through the item's callbacks. It never retries: the work pool logs the
// thrown error and drops the item, and the item's error callback makes its
// provider send again at its next poll.
//
// Called by the work pool's collation task, one item at a time. That one task
// also hands over every ingestion and settings item, so each call is bounded
// by `send_timeout` (30 s by default): a server that takes the call and never
// answers costs one item, not every provider of the agent.
#pragma once

#include <memory>
#include <string>

#include "schema/exporter/project_scoped_schema.h"
#include "schema/exporter/schema_client.h"

namespace sentrel::schema::exporter {

inline constexpr const char* kSchemaPayloadVersion = "v0.2.0";
inline constexpr Duration kSendTimeout = std::chrono::seconds(30);

class PassThroughSchemaExporter : public workpool::ExporterFor<ProjectScopedSchema> {
 public:
  PassThroughSchemaExporter(std::shared_ptr<SchemaClient> client, std::string project_id_header,
                            Duration send_timeout = kSendTimeout)
      : client_(std::move(client)),
        project_id_header_(std::move(project_id_header)),
        send_timeout_(send_timeout) {}

  // Throws the call's error, or "error submitting schema: <text>" when the
  // response carries a non-empty error text.
  void ExportItem(const Context& ctx, ProjectScopedSchema item) override;

 private:
  std::shared_ptr<SchemaClient> client_;
  std::string project_id_header_;
  Duration send_timeout_;
};

}  // namespace sentrel::schema::exporter
