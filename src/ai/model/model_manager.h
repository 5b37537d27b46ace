// The model manager: the agent's view of the AI models the extension
// declares in the databases of one monitored instance.
//
// As a sub-collector of the AI loop it reads each database's models into its
// change cache (`CollectFromDB`), and after a pass hands the cache's delta to
// its update subscribers, the stream's update forwarder (`SendUpdates`). The
// delta is committed only when a subscriber acknowledged sending it; with no
// subscriber, a timeout or a failed send it stays pending and is offered
// again on the next pass, so a change (a deletion above all) is never lost to
// a broken stream. `Get` answers from the cache, or reads one model from its
// database when the cache does not hold it.
//
// Before reading, the manager asks the extension to synchronise its hosted
// models (`SyncWYLModelsQuery`), as the connection's own login; a failure of
// that is a warning. Extensions whose models view lacks `functions` are read
// with a fallback that derives the functions from the provider.
//
// Threads: the collector loop calls `CollectFromDB`, `ForgetDB`, `SourceDBs`
// and `SendUpdates`, one pass at a time; the forwarder subscribes, receives
// and calls `Get` concurrently. The cache and the subscriber map have their
// own locks.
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

namespace sentrel::ai::model {

using ModelRef = sentr::model::MNEXModelReference;
using ModelUpdate = Update<ModelRef>;
using MNEXModelsCache = Cache<sentr::model::MNEXModel, ModelRef>;
using ModelUpdateChannel = UpdateChannel<ModelRef>;

// An empty models cache, keyed by model name.
std::unique_ptr<MNEXModelsCache> NewMNEXModelsCache();

// The statement that makes the extension copy its hosted models into the
// models view, without arguments.
const char* SyncWYLModelsQuery();

// The statements the manager reads with (exposed for tests).
db::SelectBuilder::Statement CheckMNEXModelsViewQuery();
db::SelectBuilder::Statement GetMNEXModelsQuery();
db::SelectBuilder::Statement GetMNEXModelsWithFunctionsQuery();
db::SelectBuilder::Statement GetMNEXModelQuery(const std::string& name);

class MNEXModelManager : public Collector {
 public:
  // The model, from the cache or read from `database`. Throws the connection
  // manager's errors unchanged, or Error "failed to get model <name>: <cause>"
  // (no row: the cause is "no rows in result set").
  virtual std::shared_ptr<const sentr::model::MNEXModel> Get(const Context& ctx,
                                                             const std::string& name,
                                                             const std::string& database) = 0;
  // Registers a subscriber for the batches of model changes; it stays until
  // `UnsubscribeChannel` or the end of `ctx`.
  virtual std::shared_ptr<ModelUpdateChannel> UpdateChannel(const Context& ctx) = 0;
  virtual void UnsubscribeChannel(const std::shared_ptr<ModelUpdateChannel>& ch) = 0;
};

// `clock` times the hand-over to each subscriber.
std::shared_ptr<MNEXModelManager> NewMNEXModelManager(
    const config::MNEXCollectorSwitch& settings,
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager, Clock& clock = RealClock());

}  // namespace sentrel::ai::model
