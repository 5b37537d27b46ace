// One database's unit: everything the agent runs next to one database for
// the server, owned in one place, so that a provider keeps a list of units
// instead of wiring each database's parts by hand.
//
// The parts, in the order they start:
//   - `StartSQLMetrics` (optional, the sidecar's): the database's SQL metrics
//     (sql_metrics.h), served on the push-metrics endpoint, and the embedded
//     collector over them, run on a task of the unit until Stop; a collector
//     run that fails ends the process through the fatal entry "failed to
//     start metrics collector".
//   - `Start`: the pool (connected by the caller), the AI stream manager, the
//     runner's Run stream, table-schema streaming and the statistics
//     collector. The last two start as the plan's deciders say, asked in that
//     order once the runner is connected (a decider logs its own reasons and
//     may throw).
// `Stop` (and the destructor) end the parts in the reverse order: statistics
// (its Context is cancelled first, then it is joined), table streaming, the
// runner, the AI stream manager, the pool (closed), the SQL metrics. Each part
// ends while the parts it uses still run.
//
// A part that cannot start throws out of its Start (a statistics collector
// that cannot be made or run is logged: "failed to create the stats
// collector", "failed to run the stats collector"); the parts started before
// it keep running until Stop.
//
// A start may be bounded, for a database that answers its login and then
// stalls: by a second Context, typically a child of the first with the
// start's deadline. Should it end before the start does, what the start
// waits on is cancelled, every part is stopped and Start throws
// StartDeadlineError. It bounds the start only: the parts keep a Context of
// the unit's own, a child of the first, which the bound cancels only while
// Start is under way.
//
// Threads: Start, StartSQLMetrics, Stop and the accessors run on the owner's
// thread, or under the owner's lock. The periodic parts (statistics, table
// streaming, the AI collector loop) run on the scheduler of `UnitDeps`,
// shared by the owner's units, or, without one, on workers of the unit's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/scheduler.h"
#include "config/configuration.h"
#include "db/pgx.h"
#include "db/pool.h"
#include "db/shared_reads.h"
#include "link/runner/mnex_stream_manager.h"
#include "link/runner/runner.h"
#include "link/runner/runner_client.h"
#include "metrics/collector/otel_config.h"
#include "metrics/swappable_handler.h"
#include "schema/tables/postgres_schema_streamer.h"
#include "schema/tables/table_hashes.h"
#include "sentr/model/pg_instance.pb.h"
#include "stats/collector.h"
#include "unit/sql_metrics.h"
#include "unit/workers.h"

namespace sentrel::schema::tables {
class TableStreaming;
}  // namespace sentrel::schema::tables

namespace sentrel::unit {

// What the statistics collector of one database is made with.
struct StatsTarget {
  std::string project_id;
  std::string cluster_id;
  std::optional<std::string> group_id;
  sentr::model::ClusterType cluster_type = sentr::model::ClusterType();
};
using StatsCollectorFactory = std::function<std::unique_ptr<stats::StatsCollectorRunner>(
    const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
    const StatsTarget&)>;
using MNEXManagerFactory = std::function<std::shared_ptr<link::runner::MNEXResourceStreamManager>(
    const Context&, const std::string& project_id, const std::string& resource_id,
    std::shared_ptr<db::Pgx> pool, const config::MNEXCollector&)>;

// The options of the pool a provider opens for a unit. Its steady users, the
// runner's heartbeat and the statistics scrapers (which read one after
// another while each is quick), need one connection; one more, opened when a
// heartbeat and a scraper meet or a scraper reads beside a slow sibling,
// goes after two idle minutes instead of thirty, while the one in use is
// never idle that long.
inline db::PoolOptions UnitPoolOptions() {
  db::PoolOptions options;
  options.max_conn_idle_time = std::chrono::minutes(2);
  return options;
}

// Replacements for tests; null members mean the real parts.
struct UnitDeps {
  StatsCollectorFactory stats_factory;
  MNEXManagerFactory mnex_factory;
  // The owner's scheduler for the periodic parts; it must outlive the unit.
  // Null: the unit makes Workers of its own.
  Scheduler* scheduler = nullptr;
  // The reads the statistics share with the units of the server's other
  // databases (db/shared_reads.h); null: none shared.
  std::shared_ptr<db::SharedReads> shared_reads;
};

struct RunnerPlan {
  link::runner::RunnerClient client;
  config::RunnerConfiguration settings;
  config::MNEXCollector mnex;
  // Logged (info, with project_id and resource_id) as the runner connects;
  // empty: nothing.
  std::string start_message;
};

struct TableStreamingPlan {
  schema::tables::StreamerOptions options;
  std::shared_ptr<const schema::tables::TableHashClient> client;
  // A streamer that cannot start: true throws out of Start; false logs
  // "error initializing table schema streamer" and leaves streaming off.
  bool required = false;
};

struct StatsPlan {
  config::StatsCollectorConfiguration conf;
  StatsTarget target;
};

struct UnitPlan {
  std::shared_ptr<db::Pgx> pool;
  RunnerPlan runner;
  // Asked once the runner is connected; nullopt (or a null decider): the
  // part does not start.
  std::function<std::optional<TableStreamingPlan>()> tables;
  std::function<std::optional<StatsPlan>()> stats;
};

struct SQLMetricsPlan {
  std::vector<config::SQLMetricsConfig> configs;
  SQLMetricsTarget target;
  metrics::SwappableHandler* handler = nullptr;
  // The collector's options before the receivers of the served registries.
  std::vector<metrics::collector::OTELConfOption> collector_options;
};

// A start that did not end by its deadline; nothing of it runs any more.
// `step` names what the start was waiting on ("pool opening", "runner",
// "table streaming", "group read", "statistics", ...), and the text says it:
// "database start did not finish in time: <step> did not finish".
class StartDeadlineError : public Error {
 public:
  explicit StartDeadlineError(std::string step, std::exception_ptr cause = nullptr)
      : Error(Text(step), cause), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  static std::string Text(const std::string& step) {
    return "database start did not finish in time: " + step + " did not finish";
  }
  std::string step_;
};

class Unit {
 public:
  Unit(std::string project_id, std::string resource_id, UnitDeps deps = {});
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // Serves the SQL metrics and runs the collector over them (and over the
  // plan's other receivers) until Stop. Throws what building the exporters,
  // the collector or its dry run throws; nothing runs then.
  void StartSQLMetrics(const Context& ctx, SQLMetricsPlan plan,
                       const config::AgentConfiguration& cfg);
  // Starts the runner and the parts beside it on `plan.pool`; once. With
  // `bound`, the whole start ends when it does (see above).
  void Start(const Context& ctx, UnitPlan plan, std::optional<Context> bound = std::nullopt);
  // Ends every part, in reverse; idempotent.
  void Stop();

  const std::string& resource_id() const { return resource_id_; }
  // The pool (null before Start and after Stop).
  db::Pgx* pool() const { return pool_.get(); }
  bool RunnerStarted() const { return runner_ != nullptr; }
  bool TableStreaming() const { return tables_ != nullptr; }
  // The running collector (null before StartSQLMetrics succeeds).
  const metrics::collector::OTELCollector* MetricsCollector() const { return collector_.get(); }
  // What a start under way waits on, for a decider that reads the database
  // to name its own step (see StartDeadlineError); the owner's thread only.
  void SetStep(std::string step) { step_ = std::move(step); }

 private:
  void StartParts(const Context& ctx, UnitPlan plan);

  const std::string project_id_;
  const std::string resource_id_;
  std::string step_;                      // of the start under way
  std::unique_ptr<Workers> own_workers_;  // when UnitDeps gave no scheduler
  Scheduler* scheduler_;
  UnitDeps deps_;

  // Declared in start order; Stop ends them in reverse.
  std::optional<CancelableContext> metrics_ctx_;
  std::unique_ptr<metrics::collector::OTELCollector> collector_;
  std::jthread collector_thread_;
  std::shared_ptr<db::Pgx> pool_;
  std::shared_ptr<link::runner::MNEXResourceStreamManager> mnex_;
  std::unique_ptr<link::runner::Runner> runner_;
  std::unique_ptr<schema::tables::TableStreaming> tables_;
  std::optional<CancelableContext> stats_ctx_;
  std::unique_ptr<stats::StatsCollectorRunner> stats_;
};

}  // namespace sentrel::unit
