// The on-premises provider ("onprem"): the agent on a host next to
// configured PostgreSQL and Oracle databases.
//
// - `Start` builds the data sources (onprem_config.h), initialises them in
//   order (the first failure is thrown and nothing starts), and starts the
//   poll task: one poll at once, then one per `poll_interval`. A poll asks
//   every source for its record, up to kPollConcurrency of them at once on
//   threads of the poll, each under a deadline of its own (kSourceDeadline,
//   or the interval when shorter), so a hung database delays the others by
//   that much at most and many of them do not add up, and sends one item per
//   record on the unbuffered channel, in the sources' order. A failing source
//   is logged and skipped; NotClusterLeaderError is logged at debug level.
//   When the task ends it closes every source.
// - `StartMetrics` builds and starts the on-premises metrics provider in the
//   push registry; it runs until the Context ends.
// - `Stream` starts, per configured PostgreSQL database, its unit
//   (unit/unit.h): the runner with the AI stream manager, its table-schema
//   streaming and its statistics collector; the units of databases on one
//   server share their reads of that server (db/shared_reads.h). A database with an Oracle or
//   other non-PostgreSQL DSN gets no runner (info entry). Configuration
//   errors (a DSN that does not parse, a runner configuration without
//   identifier) are thrown before any database is tried. Then the databases
//   are tried side by side, kConnectAttemptsAtOnce at a time, on the calling
//   thread (db/connect_attempts.h), each within kFirstConnectDeadline (from
//   its own start) or its `connect_timeout` when shorter, so a database that
//   does not answer holds start-up for its own deadline only (as long as
//   fewer than that many do not answer).
//   A database that answered starts as soon as it has, at most
//   kStartConcurrency at once, on threads of Stream that are gone when it
//   returns, each database's steps in their order on one thread and within
//   kFirstConnectDeadline from the start's beginning (its pool's opening,
//   its reads and its parts' starts; the parts that run on afterwards are
//   not bound by it). Stream takes their outcomes in configuration order and
//   throws the first failure in that order (no further database starts
//   then; the units already started stop). A database that cannot be
//   reached at start-up, or that misses its start's deadline (its unit is
//   stopped), is retried in the background (1 s doubling to 60 s, each
//   database on its own backoff: unit/retry_queue.h) while the others
//   serve, and starts once it answers, under the same deadline; one that
//   missed it waits longer (1 min doubling to 10 min) and its starts leave
//   a start thread of the retries to the others. The deadline bounds what
//   waits on the database only: the server's table hashes load in the
//   table-streaming passes, and the runner's stream opens in the background.
//
// Threads: Start, StartMetrics and Stream run on the start-up task, Stream
// with its start threads, which call the stats collector factory for several
// databases at once (so do the retry task's start threads). The provider
// owns the poll task (with the threads of its polls) and the retry task;
// Shutdown (and the destructor) cancels them, joins them and then stops
// every database's unit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "inventory/contracts.h"
#include "inventory/onprem/onprem_config.h"
#include "link/runner/runner_client.h"
#include "platform/prom/registry.h"
#include "schema/tables/table_hashes.h"
#include "unit/retry_queue.h"
#include "unit/unit.h"
#include "unit/workers.h"

namespace sentrel::metrics::onprem {
class Provider;
}  // namespace sentrel::metrics::onprem

namespace sentrel::inventory::onprem {

inline constexpr Duration kSourceDeadline = std::chrono::seconds(30);
// How many sources a poll asks at once.
inline constexpr size_t kPollConcurrency = 8;
// How many databases Stream tries at once, and how many it starts at once.
inline constexpr size_t kConnectAttemptsAtOnce = 64;
inline constexpr size_t kStartConcurrency = 8;
// How long a database may take to answer at start-up, and then to start,
// before it is left to the background retries.
inline constexpr Duration kFirstConnectDeadline = std::chrono::seconds(10);

using ::sentrel::unit::StatsCollectorFactory;
using ::sentrel::unit::StatsTarget;

class Provider;
using ProviderOption = std::function<void(Provider&)>;

// The client of the server's table hashes, for table-schema streaming.
ProviderOption WithSchemasClient(std::shared_ptr<const schema::tables::TableHashClient> client);
// How the runners authenticate to the dispatcher.
ProviderOption WithRunnerAuth(link::runner::RunnerAuth auth);
// The push-metrics registry the on-premises metrics register in.
ProviderOption WithPushRegistry(std::shared_ptr<platform::prom::Registerer> registry);
// Replacements for tests.
ProviderOption WithSourceDeps(SourceDeps deps);
ProviderOption WithStatsCollectorFactory(StatsCollectorFactory factory);
ProviderOption WithRetryPolicy(Duration initial, Duration max);
// The backoff after a start that missed its deadline.
ProviderOption WithLateRetryPolicy(Duration initial, Duration max);
ProviderOption WithFirstConnectDeadline(Duration deadline);
ProviderOption WithOnPremConfig(std::shared_ptr<OnPremConfig> config);

class Provider final : public inventory::Provider,
                       public inventory::MetricsProvider,
                       public inventory::StreamProvider {
 public:
  Provider(std::string project_id, config::AgentConfiguration cfg,
           std::vector<ProviderOption> options = {});
  ~Provider() override;

  std::string ID() const override { return "onprem"; }
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void StartMetrics(const Context& ctx) override;
  void Stream(const Context& ctx, const config::AgentConfiguration& cfg) override;
  void Shutdown() override;

  // The databases whose runner is running (resource ids, in start order).
  std::vector<std::string> StreamingDatabases() const;

 private:
  friend ProviderOption WithSchemasClient(std::shared_ptr<const schema::tables::TableHashClient>);
  friend ProviderOption WithRunnerAuth(link::runner::RunnerAuth);
  friend ProviderOption WithPushRegistry(std::shared_ptr<platform::prom::Registerer>);
  friend ProviderOption WithSourceDeps(SourceDeps);
  friend ProviderOption WithStatsCollectorFactory(StatsCollectorFactory);
  friend ProviderOption WithRetryPolicy(Duration, Duration);
  friend ProviderOption WithLateRetryPolicy(Duration, Duration);
  friend ProviderOption WithFirstConnectDeadline(Duration);
  friend ProviderOption WithOnPremConfig(std::shared_ptr<OnPremConfig>);

  void Poll(const Context& ctx, const std::vector<std::shared_ptr<OnPremDataSource>>& sources,
            workpool::ItemChannel& channel, Duration deadline);
  void Run(const Context& ctx, std::vector<std::shared_ptr<OnPremDataSource>> sources,
           std::shared_ptr<workpool::ItemChannel> channel, Duration interval);
  // Starts the database's unit on a reachable pool into `unit`, its parts
  // under `ctx` and the start within `bound`; throws what fails, `unit` then
  // holding what had started (nothing, after unit::StartDeadlineError).
  // Called on the start-up threads, for several databases at once, and on
  // those of the retries.
  void StartDatabase(const Context& ctx, const Context& bound, const config::OnPremDB& db,
                     const config::RunnerConfiguration& settings,
                     const link::runner::RunnerClient& client, std::shared_ptr<db::Pgx> pool,
                     std::unique_ptr<unit::Unit>& unit);
  // Hands the database to the background retries, which start it once it
  // answers; `late`: its start missed its deadline.
  void Retry(const Context& ctx, const config::OnPremDB& db,
             const config::RunnerConfiguration& settings, const link::runner::RunnerClient& client,
             bool late);
  // Keeps a unit whose runner started, also when a later part failed; a
  // null unit or one whose runner never started is dropped.
  void Keep(std::unique_ptr<unit::Unit> unit);

  const std::string project_id_;
  const config::AgentConfiguration cfg_;
  std::shared_ptr<const schema::tables::TableHashClient> schemas_client_;
  link::runner::RunnerAuth runner_auth_;
  std::shared_ptr<platform::prom::Registerer> push_registry_;
  SourceDeps source_deps_;
  StatsCollectorFactory stats_factory_;
  Duration retry_initial_ = std::chrono::seconds(1);
  Duration retry_max_ = std::chrono::seconds(60);
  Duration late_retry_initial_ = unit::RetryQueue::kLateInitial;
  Duration late_retry_max_ = unit::RetryQueue::kLateMax;
  Duration first_connect_deadline_ = kFirstConnectDeadline;
  std::shared_ptr<OnPremConfig> onprem_config_;

  // The reads the units of databases on one server share (table schemas,
  // recommendations).
  const std::shared_ptr<db::SharedReads> shared_reads_ = std::make_shared<db::SharedReads>();
  // The periodic work of every unit; declared before them, so it outlives them.
  unit::Workers workers_;
  std::unique_ptr<metrics::onprem::Provider> metrics_;
  mutable std::mutex mu_;  // guards units_
  std::vector<std::unique_ptr<unit::Unit>> units_;
  // The tasks; declared last, so they end first.
  std::optional<CancelableContext> poll_ctx_, stream_ctx_, metrics_ctx_;
  std::jthread poll_;
  std::jthread metrics_waiter_;
  std::unique_ptr<unit::RetryQueue> retries_;  // made with the first unreachable database
};

// The group of the local MVK node: "failed to get local node name: %w",
// "failed to get group name for node %s: %w".
std::string DiscoverOMRAGroupName(const Context& ctx, db::Pgx& pool);

}  // namespace sentrel::inventory::onprem
