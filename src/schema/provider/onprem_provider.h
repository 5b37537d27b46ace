// The schema provider of an agent next to configured on-premises databases
// ("onprem-schema").
//
// One worker per database entry with schema collection enabled (standalone
// databases, then cluster nodes, in configuration order). Each run of a
// worker uploads rate metrics (when its fetcher offers them and the server
// has not refused them with Unimplemented), reads the schema summary and its
// hash, and when the hash changed or the force interval passed hands the full
// schema to the work pool and extracts DDL (when the fetcher can); after the
// run, until the migration service has given a final answer, it asks that
// service to create migration projects.
//
// Scheduling: at most `min(workers, max_workers)` runs at once (a maximum
// below 1 is raised to 1 with a warning), in queue order; a worker starts
// again one poll interval after its previous run ended, and is never run by
// two tasks at once. The run tasks are a fixed set of that many threads; the
// poll-interval timers are one DeadlineTimer thread on the provider's clock.
//
// Start calls every fetcher's Init, at most kInitConcurrency at once (so that
// start-up waits about as long as the slowest Init, not their sum; Oracle ones
// one at a time), on threads of its own that are gone when it returns. It
// logs "starting schema collection worker" for each worker in configuration
// order as it takes its Init's outcome. A worker whose database did not
// answer is logged at error level and started once it answers, while the
// others run meanwhile: a PostgreSQL one (db::DidNotAnswer) through the
// background retries given by SetBackgroundRetry, which run its Init again
// once a connection attempt succeeds; an Oracle one (the driver's
// platform::sql::NoAnswerError) in its own turns of the queue, each an Init
// under the run limit, kInitRetryInitial apart and doubling up to
// kInitRetryMax, until one succeeds and the run goes on. Any other failing
// Init (or a PostgreSQL one without background retries) is a start-up
// error: Start throws the error of the first such worker in configuration
// order; the Inits still under way are then cancelled and nothing is
// started.
//
// Each run carries a generation. The error callback of an exported item (on
// the work pool's task) empties the worker's cached hash; when it belongs to
// the run still in progress, that run does not store its hash either, so the
// next run sends again. A refusal of the schema itself by the server
// (schema::exporter::IsPermanentRefusal), or of a DDL upload by the migration
// service (a status link::grpcclient::IsPermanentRefusal counts as final), leaves
// the hash stored instead: the same schema is neither sent nor extracted
// again until it changes or the force interval passes. The cached hash and the generations are
// guarded by one lock per worker; every other field of a worker is used only by the task that runs
// it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/deadline_timer.h"
#include "config/configuration.h"
#include "db/background_retry.h"
#include "schema/ddl/migration_client.h"
#include "schema/exporter/project_scoped_schema.h"
#include "schema/fetcher.h"
#include "schema/oracle_fetcher.h"

namespace sentrel::schema::provider {

inline constexpr const char* kOnpremProviderID = "onprem-schema";
inline constexpr size_t kInitConcurrency = 8;
// The turns of a worker whose Oracle database did not answer at start.
inline constexpr Duration kInitRetryInitial = std::chrono::seconds(1);
inline constexpr Duration kInitRetryMax = std::chrono::minutes(1);

// The fetcher of one database as the worker sees it.
struct WorkerFetcher {
  std::shared_ptr<schema::Fetcher> fetcher;
  // The fetcher's type may collect schemas.
  bool schema_collection_allowed = true;
  // Asks the migration service to create the database's migration projects;
  // absent when the fetcher's type does not support it. Throws on failure
  // (schema::ddl::RpcError when the server answered with a status).
  std::function<void(const Context&)> trigger_projects;
  // The PostgreSQL DSN the background retries try when the database does not
  // answer at start; empty: not retried (its failure ends Start).
  std::string retry_dsn;
};

struct WorkerSpec {
  std::string resource_id;
  Duration interval = std::chrono::minutes(1);
  Duration force_update_interval = std::chrono::hours(1);
  WorkerFetcher fetcher;
};

class OnpremSchemaProvider : public schema::exporter::Provider {
 public:
  OnpremSchemaProvider(std::string project_id, std::vector<WorkerSpec> workers,
                       Clock& clock = RealClock());
  ~OnpremSchemaProvider() override;
  OnpremSchemaProvider(const OnpremSchemaProvider&) = delete;
  OnpremSchemaProvider& operator=(const OnpremSchemaProvider&) = delete;

  std::string ID() const override { return kOnpremProviderID; }
  // Where Start hands the workers whose database does not answer; before
  // Start. The retries may outlive the provider: what they run for it after
  // it is gone does nothing.
  void SetBackgroundRetry(db::BackgroundRetry retry) { retry_ = std::move(retry); }
  // Throws the `Init` error of the first worker in order that failed for
  // another reason than an unanswering database; nothing is started then.
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx, int max_workers) override;
  // How many workers wait for their next turn (a run, or another try of
  // their Init).
  int WaitingWorkers() const { return waiting_.load(); }

 private:
  struct Worker;
  class Requeue;
  // What the background retries reach the provider through; emptied by the
  // destructor.
  struct RetryTarget {
    std::mutex mu;  // held while a retry starts a worker
    OnpremSchemaProvider* provider = nullptr;
  };

  // Init of a worker whose database did not answer at start, on the retries'
  // thread; throws while it still does not answer.
  void StartLate(Worker& w);
  // Init of a worker whose Oracle database did not answer at start, on a run
  // task; whether it answered now.
  bool RetryInit(const Context& ctx, Worker& w);
  void RunTask(const Context& ctx);
  void Run(const Context& ctx, Worker& w);
  bool ShouldSkip(const Context& ctx, Worker& w, std::string& hash,
                  std::vector<schema::SchemaInfoSummary>& summaries);
  void RequestProjects(const Context& ctx, Worker& w);

  const std::string project_id_;
  Clock& clock_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<workpool::ItemChannel> channel_;
  std::unique_ptr<Channel<Worker*>> queue_;  // room for every worker
  std::atomic<int> waiting_{0};
  std::optional<CancelableContext> ctx_;
  std::unique_ptr<DeadlineTimer> timer_;
  std::vector<std::jthread> run_tasks_;
  std::mutex oracle_init_mu_;  // Oracle Inits run one at a time
  db::BackgroundRetry retry_;
  std::shared_ptr<RetryTarget> retry_target_;
};

// Builds the workers of `onprem`: the fetcher by the DSN's scheme (Postgres
// or Oracle). A DSN whose scheme cannot be told ends the process through the
// fatal entry "failed to parse scheme from dsn: <masked dsn>". With an Oracle
// entry whose schema collection is enabled, a `schema_monitoring_batch_size`
// below 1 throws sentrel::Error naming the key (the summary would never end).
// `migrations` may be null (no server): metrics and project requests then fail
// and are logged. `oracle_handles` opens the Oracle handles (default: the
// process-wide Oracle driver with `oracle_odbc_driver`).
std::unique_ptr<OnpremSchemaProvider> NewOnpremSchemaProvider(
    const std::string& project_id, const schema::ddl::SentrelMigrationPublicClient* migrations,
    const config::OnPremConfiguration& onprem, schema::OracleHandleOpener oracle_handles = {},
    Clock& clock = RealClock());

}  // namespace sentrel::schema::provider
