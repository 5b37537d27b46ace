// The AI resource stream manager of one monitored database resource: the
// AI-extension side of its runner.
//
// It owns the model, knowledge-base and pipeline managers, their change
// caches and the collector loop over the instance's databases. The runner
// hands it every AI request of the server (apply, delete, refresh, execute)
// and calls `StartCollectors` on every new Run stream, which (re)binds the
// update forwarders and the collector loop to that stream. Pipeline and
// model changes go to the server as `mnex_resources` update messages;
// knowledge bases are reported by their manager in messages of their own.
//
// Threads: requests run on the runner's request task, `StartCollectors` on
// its receive task, and they may overlap; the restart of the forwarders and
// the loop is serialised by a mutex. Two forwarders (pipelines and models)
// and the loop run per start, as entries on the scheduler (a forwarder's
// runs when its manager offers a batch); each start cancels the previous
// forwarders, waits for their runs under way and ends their subscriptions,
// and the destructor ends them all.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/scheduler.h"
#include "config/configuration.h"
#include "db/pgx.h"
#include "link/runner/mnex_stream_manager.h"

namespace sentrel::ai::streammanager {

// The manager of the database resource `resource_id` of `project_id`,
// reaching the instance through `pool`. Throws Error when an interval of
// `settings` is not positive. The collector loop runs on `scheduler`, whose
// clock also times the hand-over of updates; it must outlive the manager.
std::shared_ptr<link::runner::MNEXResourceStreamManager> NewMNEXResourceStreamManager(
    const Context& ctx, std::string project_id, std::string resource_id,
    std::shared_ptr<db::Pgx> pool, const config::MNEXCollector& settings, Scheduler& scheduler);

}  // namespace sentrel::ai::streammanager
