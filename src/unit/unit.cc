#include "unit/unit.h"

#include "ai/streammanager/stream_manager.h"
#include "base/error.h"
#include "log/log.h"
#include "schema/tables/table_streaming.h"

namespace sentrel::unit {
Unit::Unit(std::string project_id, std::string resource_id, UnitDeps deps)
    : project_id_(std::move(project_id)),
      resource_id_(std::move(resource_id)),
      own_workers_(deps.scheduler ? nullptr : std::make_unique<Workers>()),
      scheduler_(deps.scheduler ? deps.scheduler : &own_workers_->scheduler()),
      deps_(std::move(deps)) {
  Scheduler& scheduler = *scheduler_;
  if (!deps_.stats_factory) {
    deps_.stats_factory = [&scheduler, shared = deps_.shared_reads](
                              const config::StatsCollectorConfiguration& conf, db::Pgx& pool,
                              link::runner::Runner& runner, const StatsTarget& target) {
      return stats::NewStatsCollector(conf, pool, runner, target.project_id, target.cluster_id,
                                      target.group_id, target.cluster_type, scheduler, shared);
    };
  }
  if (!deps_.mnex_factory) {
    deps_.mnex_factory = [&scheduler](const Context& ctx, const std::string& project_id,
                                      const std::string& resource_id, std::shared_ptr<db::Pgx> pool,
                                      const config::MNEXCollector& settings) {
      return ai::streammanager::NewMNEXResourceStreamManager(ctx, project_id, resource_id,
                                                             std::move(pool), settings, scheduler);
    };
  }
}

Unit::~Unit() { Stop(); }

void Unit::StartSQLMetrics(const Context& ctx, SQLMetricsPlan plan,
                           const config::AgentConfiguration& cfg) {
  if (collector_) throw Error("SQL metrics already started");
  if (plan.handler == nullptr) throw Error("SQL metrics need the push-metrics handler");
  std::vector<metrics::collector::OTELConfOption> options = std::move(plan.collector_options);
  for (auto& receiver :
       BuildPrometheusConfigs(ctx, plan.configs, plan.target, cfg.general.metrics, *plan.handler)) {
    options.push_back(metrics::collector::WithPrometheusSimpleReceiver(std::move(receiver)));
  }
  std::unique_ptr<metrics::collector::OTELCollector> collector =
      metrics::collector::NewOTELCollector(options, cfg);
  collector->DryRun();
  collector_ = std::move(collector);
  metrics_ctx_ = WithCancel(ctx);
  collector_thread_ = std::jthread([collector = collector_.get(), run = Context(*metrics_ctx_)] {
    try {
      collector->Run(run);
    } catch (const std::exception& e) {
      log::Fatal().Err(e).Msg("failed to start metrics collector");
    }
  });
}

void Unit::Start(const Context& ctx, UnitPlan plan, std::optional<Context> bound) {
  if (pool_) throw Error("database unit already started");
  if (!plan.pool) throw Error("database unit needs a pool");
  if (!bound) {
    StartParts(ctx, std::move(plan));
    return;
  }
  // The parts keep `life`; the bound reaches it only through `cut`, which
  // goes as Start ends (its destruction waits for a cut under way), so that
  // a deadline passing later leaves the running parts alone.
  CancelableContext life = WithCancel(ctx);
  std::exception_ptr failure;
  {
    std::unique_ptr<CancelCallback> cut = bound->OnCancel([life] { life.Cancel(); });
    try {
      StartParts(life, std::move(plan));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (life.Done() && !ctx.Done()) {
    // A part may have taken the cancellation as its own failure and gone on:
    // nothing of a late start is left running.
    std::string step = step_;
    Stop();
    throw StartDeadlineError(std::move(step), failure);
  }
  if (failure) std::rethrow_exception(failure);
}

void Unit::StartParts(const Context& ctx, UnitPlan plan) {
  pool_ = std::move(plan.pool);
  step_ = "AI stream manager";
  mnex_ = deps_.mnex_factory(ctx, project_id_, resource_id_, pool_, plan.runner.mnex);
  runner_ = link::runner::NewRunner(plan.runner.client, pool_, mnex_, plan.runner.settings);
  if (!plan.runner.start_message.empty()) {
    log::Info()
        .Str("project_id", project_id_)
        .Str("resource_id", resource_id_)
        .Msg(plan.runner.start_message);
  }
  step_ = "runner";
  runner_->Connect(ctx);

  step_ = "table streaming";
  if (std::optional<TableStreamingPlan> t = plan.tables ? plan.tables() : std::nullopt) {
    link::runner::Runner* runner = runner_.get();
    auto send = [runner](const schema::tables::RunnerMessage& m) { runner->Send(m); };
    t->options.reconnects = [runner] {
      const uint64_t opened = runner->client().StreamsOpened();
      return opened > 1 ? opened - 1 : 0;
    };
    tables_ = t->required ? schema::tables::TableStreaming::StartOrThrow(
                                ctx, std::move(t->options), t->client, send, *scheduler_)
                          : schema::tables::TableStreaming::Start(ctx, std::move(t->options),
                                                                  t->client, send, *scheduler_);
  }

  step_ = "statistics";
  std::optional<StatsPlan> s = plan.stats ? plan.stats() : std::nullopt;
  if (!s) return;
  try {
    stats_ = deps_.stats_factory(s->conf, *pool_, *runner_, s->target);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to create the stats collector");
    throw;
  }
  stats_ctx_ = WithCancel(ctx);
  try {
    stats_->Run(*stats_ctx_);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to run the stats collector");
    throw;
  }
}

void Unit::Stop() {
  // The collectors send through the runner and read through the pool.
  if (stats_ctx_) stats_ctx_->Cancel();
  stats_.reset();
  tables_.reset();
  runner_.reset();
  mnex_.reset();
  if (pool_) pool_->Close();
  pool_.reset();
  if (metrics_ctx_) metrics_ctx_->Cancel();
  if (collector_thread_.joinable()) collector_thread_.join();
  collector_.reset();
}

}  // namespace sentrel::unit
