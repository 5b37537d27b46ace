// The pipeline manager: the agent's view of the AI pipelines the extension
// keeps in the databases of one monitored instance, and the writes the
// server asks for.
//
// As a sub-collector of the AI loop it lists each database's pipelines into
// its change cache (`CollectFromDB`) and, after a pass, hands the cache's
// delta to its update subscribers (`SendUpdates`); the delta is committed
// only once a subscriber reported it. For the stream manager it creates or
// updates one pipeline (`Apply`), deletes one (`Delete`) and reads one
// (`Get`, from the cache or else from its database).
//
// Only pipelines owned by the pipeline role `visual_pipeline_user` are
// listed or read. Every write and every read of the error log runs in a
// transaction that first switches to that role; arguments are always bound.
// `Apply` refuses a name held by another owner ("pipeline <name> belongs to
// another role") and `Delete` treats such a pipeline as absent, so the agent
// never changes a pipeline it does not report.
//
// Threads: the collector loop calls the loop operations one pass at a time;
// request handling and the update forwarder call `Apply`, `Delete`, `Get`
// and the subscriptions concurrently. The cache and the subscriber map have
// their own locks; every request works on a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ai/cache.h"
#include "ai/collector.h"
#include "ai/dbconn.h"
#include "ai/subscription.h"
#include "base/clock.h"
#include "config/configuration.h"
#include "db/select.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai::pipeline {

using PipelineRef = sentr::model::MNEXPipelineReference;
using PipelineUpdate = Update<PipelineRef>;
using MNEXPipelinesCache = Cache<sentr::model::MNEXPipelineResponse, PipelineRef>;
using PipelineUpdateChannel = UpdateChannel<PipelineRef>;

// An empty pipelines cache, keyed by pipeline name.
std::unique_ptr<MNEXPipelinesCache> NewMNEXPipelinesCache();

// The statements the manager reads with (exposed for tests).
db::SelectBuilder::Statement PipelinesQuery();
db::SelectBuilder::Statement PipelineByNameQuery(const std::string& name);

class MNEXPipelineManager : public Collector {
 public:
  // Creates or updates the pipeline. Throws "pipeline configuration is nil",
  // the connection manager's errors, "failed to setup mnex extension in
  // database <db>: <cause>", "failed to build sync WYL models query: <cause>"
  // or "failed to apply pipeline <name> in database <db>: <cause>".
  virtual void Apply(const Context& ctx, const sentr::model::MNEXPipelineConfiguration* config) = 0;
  // Deletes the pipeline when the agent's role owns it; success when there
  // is none. Throws the connection manager's and the version check's errors,
  // or "failed to delete pipeline <name> in database <db>: <cause>".
  virtual void Delete(const Context& ctx, const std::string& name, const std::string& database) = 0;
  // The pipeline, from the cache or read from `database`. A missing one
  // throws NotFoundError.
  virtual std::shared_ptr<const sentr::model::MNEXPipelineResponse> Get(
      const Context& ctx, const std::string& name, const std::string& database) = 0;
  virtual std::shared_ptr<PipelineUpdateChannel> UpdateChannel(const Context& ctx) = 0;
  virtual void UnsubscribeChannel(const std::shared_ptr<PipelineUpdateChannel>& ch) = 0;
};

// `settings` is the whole `mnex_collector` section: `pipeline_collector`
// answers `Enabled`, and with `model_collector` off `Apply` first asks the
// extension to sync its hosted models. `clock` times the hand-over to each
// subscriber.
std::shared_ptr<MNEXPipelineManager> NewMNEXPipelineManager(
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager,
    const config::MNEXCollector& settings, Clock& clock = RealClock());

}  // namespace sentrel::ai::pipeline
