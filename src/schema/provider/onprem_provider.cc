/*
 * Polls a set of databases from a fixed pool of threads and hands changed schemas to the work pool
 * through a channel. A worker travels in a circle: queue_ gives it to RunTask, which calls Run and
 * then books its Requeue on the timer, and the timer puts it back into queue_. Since it sits in
 * one place at a time, its fields need no lock, except those that export callbacks reach from
 * other threads. Start settles the Inits before it creates the context, timer and tasks; the
 * destructor takes these down in a fixed order. The factory at the end turns the configuration
 * into workers.
 */
#include "schema/provider/onprem_provider.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/backoff.h"
#include "base/bounded_round.h"
#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "link/grpcclient/status_text.h"
#include "log/log.h"
#include "platform/sql/sql_handle.h"
#include "schema/exporter/schema_client.h"
#include "schema/postgres_fetcher.h"

namespace sentrel::schema::provider {

struct OnpremSchemaProvider::Worker {
  WorkerSpec spec;
  // This and metrics point to the object that spec.fetcher owns, seen through another interface.
  // Start fills them in by dynamic_cast; null means the fetcher does not offer that ability and
  // Run leaves the step out.
  schema::DDLExtractingFetcher* ddl = nullptr;
  schema::MetricsFetcher* metrics = nullptr;
  bool skip_metrics = false;
  bool skip_projects = false;
  // Stays set until a run gets far enough to store its hash, so a forced run that fails is forced
  // again at the next poll.
  bool force_update = false;
  // When a run last stored its hash, not when the worker last ran: skipped and failed runs leave
  // it alone.
  TimePoint last_update{};
  // Its Oracle database did not answer at start: each turn tries Init first.
  std::optional<Backoff> init_retry;
  // Made once by Start and used for every turn, which works because a worker has at most one timer
  // pending.
  std::shared_ptr<Requeue> requeue;

  // Shared with the error callbacks of the items this worker sent.
  struct Shared {
    std::mutex mu;  // guards the fields below
    std::string cached_hash;
    uint64_t generation = 0;         // of the run in progress, or the last one
    uint64_t failed_generation = 0;  // a run whose export failed while it ran
  };
  // Held by shared_ptr because an error callback keeps its own copy and may be called after the
  // worker itself is gone.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Puts a worker back into the queue when its timer fires.
class OnpremSchemaProvider::Requeue : public DeadlineTarget {
 public:
  Requeue(OnpremSchemaProvider& p, Worker& w) : p_(p), w_(w) {}
  void OnDeadline() override {
    // Counted down before the check for cancellation, so that WaitingWorkers does not keep
    // counting a worker whose timer has fired.
    --p_.waiting_;
    if (p_.ctx_->Done()) return;
    log::Info()
        .Str(log::kProjectID, p_.project_id_)
        .Str(log::kResourceID, w_.spec.resource_id)
        .Msg("Scheduling the worker");
    (void)p_.queue_->Send(*p_.ctx_, &w_);  // never waits: there is room for every worker
  }

 private:
  // Plain references suffice: the destructor of the provider joins the timer thread before the
  // workers and the queue are destroyed.
  OnpremSchemaProvider& p_;
  Worker& w_;
};

OnpremSchemaProvider::OnpremSchemaProvider(std::string project_id, std::vector<WorkerSpec> workers,
                                           Clock& clock)
    : project_id_(std::move(project_id)), clock_(clock) {
  for (auto& spec : workers) {
    // Each worker has its own heap allocation, so its address stays fixed for the raw pointers in
    // the queue and the references in Requeue.
    auto w = std::make_unique<Worker>();
    w->spec = std::move(spec);
    workers_.push_back(std::move(w));
  }
}

OnpremSchemaProvider::~OnpremSchemaProvider() {
  // Must come first: it makes the Inits and runs under way end early, so that the lock and the
  // joins below do not wait for their full length. The context is empty when Start was not called,
  // threw, or had no workers.
  if (ctx_) ctx_->Cancel();
  if (retry_target_) {
    // Waits for a retry that starts a worker (its Init ends with ctx_).
    std::lock_guard lock(retry_target_->mu);
    // A retry that fires later finds null here and returns without touching its worker pointer,
    // which dangles by then.
    retry_target_->provider = nullptr;
  }
  // Joined before the timer goes, because a task that is just finishing a run may still call
  // Schedule on it.
  run_tasks_.clear();  // joins
  timer_.reset();      // drops pending re-queues, joins
}

std::shared_ptr<workpool::ItemChannel> OnpremSchemaProvider::Start(const Context& ctx,
                                                                   int max_workers) {
  if (max_workers < 1) {
    log::Warn()
        .Int("schema_export_max_workers", max_workers)
        .Msg("schema_export_max_workers below 1, using 1");
    max_workers = 1;
  }
  const int total = static_cast<int>(workers_.size());
  // For example, 3 workers with a maximum of 8 give 3 tasks, and 10 workers with a maximum of 0
  // give 1, as the maximum was raised above.
  const int limit = std::min(total, max_workers);
  log::Info().Int("total_workers", total).Int("max_parallel_workers", limit).Msg("Workers count");
  channel_ = std::make_shared<workpool::ItemChannel>(0);
  if (total == 0) {
    log::Info().Str("id", kOnpremProviderID).Msg("no DSN defined in the configuration file");
    return channel_;
  }
  // A worker is either queued, held by a task, waiting on the timer or left to the background
  // retries, so one place per worker is enough and the Sends can ignore their result.
  queue_ = std::make_unique<Channel<Worker*>>(workers_.size());
  // The workers whose database did not answer, for the background retries,
  // with what their Init threw; and those that retry in their own turns.
  std::vector<Worker*> late;
  std::vector<std::exception_ptr> late_errors;
  // A subset of late: the workers that have an init_retry. The rest of late goes to the background
  // retries.
  std::vector<Worker*> retrying;
  {
    std::vector<schema::Fetcher*> fetchers;
    for (const auto& w : workers_) fetchers.push_back(w->spec.fetcher.fetcher.get());
    // Oracle fetchers' Inits run one at a time: their driver opens one
    // handle at a time anyway, and an injected opener need not be safe to
    // call concurrently.
    std::mutex oracle_mu;
    // Declared after the fetcher list and the mutex, which its threads use, so that it is
    // destroyed before them. The enclosing block ends those threads before any worker is queued.
    BoundedRound inits(
        ctx, fetchers.size(), kInitConcurrency,
        [&](const Context& ctx, size_t i) {
          auto* init = dynamic_cast<schema::InitFetcher*>(fetchers[i]);
          // A fetcher without an Init step counts as ready at once.
          if (init == nullptr) return;
          if (dynamic_cast<schema::OracleFetcher*>(init) != nullptr) {
            std::lock_guard lock(oracle_mu);
            init->Init(ctx);
          } else {
            init->Init(ctx);
          }
        },
        [](const std::exception& e) {
          log::Warn().Str("error", e.what()).Msg("failed to start a schema worker's init thread");
        });
    for (size_t i = 0; i < workers_.size(); ++i) {
      log::Info()
          .Str(log::kProjectID, project_id_)
          .Str(log::kResourceID, workers_[i]->spec.resource_id)
          .Msg("starting schema collection worker");
      std::exception_ptr error = inits.Take(i);
      if (!error) continue;
      // Once the caller has cancelled, an Init error says nothing about the database, so it ends
      // Start instead of being put down for a retry.
      if (ctx.Done()) std::rethrow_exception(error);
      Worker& w = *workers_[i];
      // The factory fills in retry_dsn for PostgreSQL alone, so a non-empty value also serves to
      // tell the two kinds apart.
      const bool postgres = !w.spec.fetcher.retry_dsn.empty();
      try {
        // Thrown again just to look at its type. The handler swallows an error that a retry can
        // cure; any other leaves Start from here, and as the loop goes in configuration order, it
        // is the first such error.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        if (postgres ? !retry_ || !db::DidNotAnswer(e)
                     : !IsError<platform::sql::NoAnswerError>(e)) {
          throw;
        }
      }
      if (!postgres) {
        // Without jitter the waits are exact: 1, 2, 4, 8, 16 and 32 seconds, then 60 each time,
        // since 64 exceeds the maximum.
        w.init_retry.emplace(BackoffPolicy{
            .initial = kInitRetryInitial, .max = kInitRetryMax, .multiplier = 2.0, .jitter = 0});
        retrying.push_back(&w);
      }
      late.push_back(&w);
      late_errors.push_back(error);
    }
  }
  for (auto& w : workers_) {
    auto& f = w->spec.fetcher;
    w->ddl = dynamic_cast<schema::DDLExtractingFetcher*>(f.fetcher.get());
    w->metrics = dynamic_cast<schema::MetricsFetcher*>(f.fetcher.get());
    w->requeue = std::make_shared<Requeue>(*this, *w);
  }
  // Created only after every Init outcome has been accepted, so a Start that throws leaves nothing
  // to cancel. It has to exist before the retries are registered below, as StartLate uses it from
  // their thread.
  ctx_.emplace(WithCancel(ctx));
  for (auto& w : workers_) {
    if (std::find(late.begin(), late.end(), w.get()) == late.end()) {
      (void)queue_->Send(*ctx_, w.get());
    }
  }
  // Logged only now, because the message promises a retry and an error of a later worker could
  // still have ended Start in the loop above.
  for (size_t i = 0; i < late.size(); ++i) {
    log::Error()
        .Err(late_errors[i])
        .Str(log::kProjectID, project_id_)
        .Str(log::kResourceID, late[i]->spec.resource_id)
        .Msg("failed to start schema collection worker, retrying in the background");
  }
  // With 3 late workers of which 2 are retrying, one is left for the background retries; with
  // equal sizes no target is needed.
  if (late.size() > retrying.size()) {
    retry_target_ = std::make_shared<RetryTarget>();
    retry_target_->provider = this;
    for (Worker* w : late) {
      if (w->init_retry) continue;
      // The callback shares ownership of the target, so its mutex outlives the provider. The
      // connection it is given goes unused, because Init does its own work. An exception from
      // StartLate passes through to the retries, which then go on trying.
      retry_(w->spec.resource_id, w->spec.fetcher.retry_dsn,
             schema::kPostgresFetcherApplicationName,
             [target = retry_target_, w](const Context&, db::MadeConn) {
               std::lock_guard lock(target->mu);
               if (target->provider != nullptr) target->provider->StartLate(*w);
             });
    }
  }
  timer_ = std::make_unique<DeadlineTimer>(clock_);
  for (Worker* w : retrying) {
    // Raised before Schedule, since the timer may fire at once and OnDeadline lowers the count on
    // another thread.
    ++waiting_;
    timer_->Schedule(clock_.Now() + w->init_retry->Next(), w->requeue);
  }
  // Started last, as a task uses the queue, the timer and the context from its first turn on. The
  // reference to the context stays valid because the destructor joins the tasks before members are
  // destroyed.
  for (int i = 0; i < limit; ++i) run_tasks_.emplace_back([this] { RunTask(*ctx_); });
  return channel_;
}

void OnpremSchemaProvider::StartLate(Worker& w) {
  // Under the provider's Context, which its destructor ends.
  try {
    if (auto* init = dynamic_cast<schema::InitFetcher*>(w.spec.fetcher.fetcher.get())) {
      init->Init(*ctx_);
    }
  } catch (const std::exception& e) {
    // The retries log a database that is still silent; anything else will
    // not mend by itself and is said louder (and tried again all the same).
    if (!db::DidNotAnswer(e) && !ctx_->Done()) {
      log::Error()
          .Err(e)
          .Str(log::kResourceID, w.spec.resource_id)
          .Msg("database still unreachable");
    }
    throw;
  }
  log::Info()
      .Str(log::kProjectID, project_id_)
      .Str(log::kResourceID, w.spec.resource_id)
      .Msg("database reachable, starting its schema collection worker");
  (void)queue_->Send(*ctx_, &w);  // never waits: there is room for every worker
}

bool OnpremSchemaProvider::RetryInit(const Context& ctx, Worker& w) {
  auto* init = dynamic_cast<schema::InitFetcher*>(w.spec.fetcher.fetcher.get());
  try {
    if (init != nullptr) {
      // Several tasks can retry different Oracle workers at the same time; this lock lines them
      // up. The local mutex in Start is no longer needed by then, as its Inits are over before the
      // tasks exist.
      std::lock_guard lock(oracle_init_mu_);
      init->Init(ctx);
    }
  } catch (const std::exception& e) {
    // What is not the database's silence will not mend by itself: said
    // louder, and tried again all the same.
    (IsError<platform::sql::NoAnswerError>(e) ? log::Debug() : log::Error())
        .Err(e)
        .Str(log::kResourceID, w.spec.resource_id)
        .Msg("database still unreachable");
    return false;
  }
  // Makes the worker an ordinary one: RunTask goes straight on to Run in this same turn, and later
  // turns follow the poll interval.
  w.init_retry.reset();
  log::Info()
      .Str(log::kProjectID, project_id_)
      .Str(log::kResourceID, w.spec.resource_id)
      .Msg("database reachable, starting its schema collection worker");
  return true;
}

void OnpremSchemaProvider::RunTask(const Context& ctx) {
  while (std::optional<Worker*> w = queue_->Receive(ctx)) {
    // Also holds when Run throws, so a failure delays the worker by one normal interval and does
    // not drop it from the circle.
    Duration next = (*w)->spec.interval;
    try {
      if ((*w)->init_retry && !RetryInit(ctx, **w)) {
        next = (*w)->init_retry->Next();
      } else {
        Run(ctx, **w);
      }
    } catch (const std::exception& e) {
      log::Error().Err(e).Str(log::kResourceID, (*w)->spec.resource_id).Msg("schema worker failed");
    }
    // Checked before booking, so that no further turn is planned during shutdown.
    if (ctx.Done()) return;
    ++waiting_;
    // The wait counts from the end of the run: with an interval of 60 seconds and runs of 20,
    // starts lie 80 seconds apart. This must be the last use of the worker here, because another
    // task may receive it as soon as the timer fires.
    timer_->Schedule(clock_.Now() + next, (*w)->requeue);
  }
}

// Runs the steps in order and stores the new hash only near the end. Each early return after a
// failure leaves the old hash in place, so the next run sees the same difference and repeats the
// export and the DDL extraction.
void OnpremSchemaProvider::Run(const Context& ctx, Worker& w) {
  const std::string& rid = w.spec.resource_id;
  log::Info()
      .Str(log::kResourceID, rid)
      .Str(log::kProjectID, project_id_)
      .Dur("interval", w.spec.interval)
      .Dur("force_update_interval", w.spec.force_update_interval)
      .Msg("starting schema fetcher");
  uint64_t generation;
  {
    std::lock_guard lock(w.shared->mu);
    // Numbered before anything is exported, so that a callback can tell whether its failure
    // belongs to the run in progress.
    generation = ++w.shared->generation;
  }
  if (!w.skip_metrics && w.metrics) {
    try {
      w.metrics->CollectAndUploadMetrics(ctx);
    } catch (const std::exception& e) {
      // A failure here is logged and the run goes on. Only UNIMPLEMENTED stops later attempts,
      // because the server does not know the call at all.
      auto* rpc = FindError<schema::ddl::RpcError>(e);
      if (rpc && rpc->code() == grpc::StatusCode::UNIMPLEMENTED) {
        w.skip_metrics = true;
        log::Warn().Msg("server does not support metrics API, disabling metrics collection");
      } else {
        log::Warn().Err(e).Msg("failed to collect metrics");
      }
    }
  }
  // Both stay empty when schema collection is not allowed; the run then goes on to the DDL step
  // with no summaries.
  std::vector<schema::SchemaInfoSummary> summaries;
  std::string hash;
  if (w.spec.fetcher.schema_collection_allowed) {
    if (ShouldSkip(ctx, w, hash, summaries)) {
      if (!w.skip_projects) {
        log::Debug().Msg(
            "calling triggerAutomaticCVProjectCreation after skipping schema collection");
        RequestProjects(ctx, w);
      }
      return;
    }
    try {
      schema::exporter::FullSchema full;
      // The inner handler only adds a log entry that names the reading step. The outer one ends
      // the run for a failed read and a failed hand-over alike.
      try {
        full = w.spec.fetcher.fetcher->Schema(ctx);
      } catch (const std::exception& e) {
        log::Warn()
            .Err(e)
            .Str(log::kResourceID, rid)
            .Str(log::kProjectID, project_id_)
            .Msg("failed to get schema");
        throw;
      }
      auto callbacks = std::make_shared<schema::exporter::CallbackHandler>();
      // Captures the shared state and the run number by value, and neither this nor the worker,
      // since the work pool may call it long after this run.
      callbacks->on_error = [shared = w.shared, generation](const Context&,
                                                            const schema::exporter::FullSchema*,
                                                            const std::exception_ptr& error) {
        if (schema::exporter::IsPermanentRefusal(error)) {
          // The same schema would be refused again: keep its hash, so that
          // neither it nor the DDL is extracted again until it changes.
          log::Error().Err(error).Msg(
              "schema refused by the server, not sending it again unchanged");
          return;
        }
        log::Error().Err(error).Msg(
            "processing error handler for schema provider, resetting cache");
        std::lock_guard lock(shared->mu);
        shared->cached_hash.clear();
        // Suppose run 5 exports and fails. If run 5 is still busy, it is marked failed and will
        // not store its hash. If run 6 has begun, 6 differs from 5, so only the hash is emptied
        // and run 6 may still store its own.
        if (shared->generation == generation) shared->failed_generation = generation;
      };
      schema::exporter::ProjectScopedSchema item{project_id_, std::move(full),
                                                 std::move(callbacks)};
      // A refused Send becomes an exception so that it takes the same path as a failed read: no
      // DDL extraction and no stored hash.
      if (!channel_->Send(ctx, std::any(std::move(item)))) throw Error("schema not handed over");
    } catch (const std::exception& e) {
      log::Error()
          .Err(e)
          .Str(log::kResourceID, rid)
          .Str(log::kProjectID, project_id_)
          .Msg("error processing schema");
      return;
    }
  }
  if (w.ddl) {
    std::string listed;
    for (const auto& s : summaries) {
      if (!listed.empty()) listed += " ";
      // Doubled braces print as single ones, so an entry reads {Name:app TableCount:3
      // ObjectCount:7 SchemaSize:4096}. The text is used for the log alone.
      listed += fmt::format("{{Name:{} TableCount:{} ObjectCount:{} SchemaSize:{}}}", s.name,
                            s.table_count, s.object_count, s.schema_size);
    }
    log::Debug().Msgf("performing DDL extraction for resource {} in project {}, schemaInfo [{}]",
                      rid, project_id_, listed);
    try {
      w.ddl->DDLExtract(ctx, summaries);
    } catch (const std::exception& e) {
      log::Warn()
          .Err(e)
          .Str(log::kResourceID, rid)
          .Str(log::kProjectID, project_id_)
          .Msg("failed to ddl extract");
      // A server that refused the upload for what it carries refuses it
      // again: the run counts as done, so that the extraction is not
      // repeated at every poll. Any other failure is tried again next run.
      const auto* rpc = FindError<schema::ddl::RpcError>(e);
      // An error without a server status, or with one that may pass, ends the run before the hash
      // is stored. A final refusal falls through to the store below.
      if (rpc == nullptr || !link::grpcclient::IsPermanentRefusal(rpc->code())) return;
    }
  }
  {
    // The check and the store share one lock. A callback then comes either before, and its mark is
    // seen here, or after, and it empties the hash just stored; with two separate locks a failure
    // in between would be lost.
    std::lock_guard lock(w.shared->mu);
    // An export of this run failed meanwhile: keep the hash empty so that
    // the next run sends again.
    if (w.shared->failed_generation != generation) {
      w.shared->cached_hash = hash;
      w.force_update = false;
      w.last_update = clock_.Now();
    }
  }
  if (!w.skip_projects) {
    log::Debug().Msg("calling triggerAutomaticCVProjectCreation ddlextraction completed");
    RequestProjects(ctx, w);
  }
}

// Fills hash and summaries for the caller and tells whether the run can stop there. True also
// covers a summary that could not be read: the cached hash stays as it is and the next poll tries
// again.
bool OnpremSchemaProvider::ShouldSkip(const Context& ctx, Worker& w, std::string& hash,
                                      std::vector<schema::SchemaInfoSummary>& summaries) {
  const std::string& rid = w.spec.resource_id;
  try {
    schema::SummaryResult r = w.spec.fetcher.fetcher->CollectSchemaInfoAndGenerateHash(ctx);
    hash = std::move(r.hash);
    summaries = std::move(r.summaries);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to collect schema info and generate hash");
    return true;
  }
  const Duration force = w.spec.force_update_interval;
  // An interval of zero or less turns forcing off. The comparison is strict: with one hour and a
  // last update at 10:00, a poll at exactly 11:00 does not force, but the next one does.
  if (force > Duration::zero() && clock_.Now() - w.last_update > force) {
    log::Info()
        .Str(log::kResourceID, rid)
        .Str(log::kProjectID, project_id_)
        .Dur("interval", force)
        .Dur("last_update", clock_.Now() - w.last_update)
        .Msg("setting schema force update");
    w.force_update = true;
  }
  std::string cached;
  {
    std::lock_guard lock(w.shared->mu);
    // Copied under the lock because an export callback may empty it at any moment; the decision
    // below rests on this one reading.
    cached = w.shared->cached_hash;
  }
  // Returns a reference to the temporary event it was given, which lives until the end of the full
  // statement, so the chain has to finish with Msg in the same statement.
  auto entry = [&](log::Event&& e) -> log::Event& {
    return e.Str(log::kResourceID, rid).Str(log::kProjectID, project_id_).Str("schema_hash", hash);
  };
  if (hash != cached) {
    entry(log::Info()).Msg("new or changed schema detected, scheduling ddl extraction");
    return false;
  }
  if (w.force_update) {
    entry(log::Info())
        .Msg("no new or changed schema detected, but force scheduling ddl extraction");
    return false;
  }
  entry(log::Debug())
      .Msg("no new or changed schema detected, no forced update, skipping ddl extraction");
  return true;
}

// Decides through skip_projects whether to ask again. The flag lives in the worker only, so a
// newly built provider asks afresh.
void OnpremSchemaProvider::RequestProjects(const Context& ctx, Worker& w) {
  if (w.skip_projects || !w.spec.fetcher.trigger_projects) return;
  const std::string& rid = w.spec.resource_id;
  try {
    w.spec.fetcher.trigger_projects(ctx);
  } catch (const std::exception& e) {
    auto* rpc = FindError<schema::ddl::RpcError>(e);
    if (!rpc) return;  // no answer from the server: ask again next run
    auto with_ids = [&](log::Event&& ev) -> log::Event& {
      return ev.Str(log::kProjectID, project_id_).Str(log::kResourceID, rid);
    };
    switch (rpc->code()) {
      case grpc::StatusCode::INVALID_ARGUMENT:
        with_ids(log::Error())
            .Err(e)
            .Msg(
                "schema size is zero or invalid arguments provided for triggering automatic "
                "corvane project creation - will retry on next schema collection");
        w.skip_projects = false;
        return;
      // Counts as success: the project is there, so asking again would gain nothing.
      case grpc::StatusCode::ALREADY_EXISTS:
        with_ids(log::Info()).Msg("corvane project already exist: it is in progress or done");
        w.skip_projects = true;
        return;
      case grpc::StatusCode::PERMISSION_DENIED:
        with_ids(log::Warn()).Msg("automatic corvane project creation is disabled on the server");
        w.skip_projects = true;
        return;
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
        with_ids(log::Warn())
            .Msg(
                "schema size limit exceeded or max schema size for transmitting is smaller than "
                "the schema size limit, cannot trigger automatic corvane project (problem with "
                "CVProjectCreation)");
        w.skip_projects = true;
        return;
      case grpc::StatusCode::FAILED_PRECONDITION:
        with_ids(log::Error())
            .Err(e)
            .Msg("precondition failed when triggering automatic corvane project creation");
        w.skip_projects = true;
        return;
      case grpc::StatusCode::INTERNAL:
        with_ids(log::Error())
            .Err(e)
            .Msg(
                "internal server error when triggering automatic corvane project creation - will "
                "retry on next schema collection");
        w.skip_projects = false;
        return;
      default:
        log::Error()
            .Err(e)
            .Str("error_code", link::grpcclient::StatusCodeName(rpc->code()))
            .Msg(
                "unexpected error code when triggering automatic corvane project creation - will "
                "retry on next schema collection");
        w.skip_projects = false;
        return;
    }
  }
  log::Info().Msg("automatic corvane project creation started");
  // Reached only when the call did not throw, since every path through the handler returns.
  w.skip_projects = true;
}

std::unique_ptr<OnpremSchemaProvider> NewOnpremSchemaProvider(
    const std::string& project_id, const schema::ddl::SentrelMigrationPublicClient* migrations,
    const config::OnPremConfiguration& onprem, schema::OracleHandleOpener oracle_handles,
    Clock& clock) {
  std::vector<WorkerSpec> specs;
  // The PostgreSQL fetchers of databases on one server share their reads.
  auto shared = std::make_shared<db::SharedReads>();
  for (const auto& entry : onprem.AllDatabases()) {
    const config::DBConfig& db = entry.config;
    if (!db.schema.enabled) continue;
    db::DatabaseType type;
    try {
      type = db::SchemeFromDSN(db.dsn);
    } catch (const db::SchemeError& e) {
      // The cause may quote the DSN: only its kind is logged.
      log::Fatal()
          .Str(log::kResourceID, db.resource_id)
          .Str("kind", e.kind())
          .Msgf("failed to parse scheme from dsn: {}", db::MaskDSN(db.dsn));
      // The type has no value here, so the entry must not reach the branches below.
      continue;
    }
    WorkerSpec spec;
    spec.resource_id = db.resource_id;
    spec.interval = db.schema.poll_interval;
    spec.force_update_interval = db.schema.force_update_interval;
    if (type == db::DatabaseType::kOracle) {
      // Checked for Oracle entries alone, so a setup with only PostgreSQL databases is not held to
      // this key.
      if (onprem.schema_monitoring_batch_size < 1) {
        throw Error(fmt::format(
            "resource_id {}: schema_monitoring_batch_size of provider.onprem must be at least 1 "
            "for Oracle schema collection, got {}",
            Quote(db.resource_id), onprem.schema_monitoring_batch_size));
      }
      schema::OracleFetcher::Options options;
      options.project_id = project_id;
      options.resource_id = db.resource_id;
      options.dsn = db.dsn;
      options.migrations_client = migrations;
      options.max_schema_size = onprem.schema_max_file_size;
      options.schema_monitoring_batch_size = onprem.schema_monitoring_batch_size;
      options.schema_filter = {db.schema.filter.mode, db.schema.filter.names};
      options.open_handle = oracle_handles;
      options.odbc_driver = onprem.oracle_odbc_driver;
      auto fetcher = std::make_shared<schema::OracleFetcher>(std::move(options));
      spec.fetcher.fetcher = fetcher;
      // A raw pointer is enough because the shared_ptr beside it in the same WorkerFetcher keeps
      // the object alive; the two must stay together. The PostgreSQL branch does the same.
      spec.fetcher.trigger_projects = [f = fetcher.get()](const Context& ctx) {
        f->TriggerCVProjectCreation(ctx);
      };
      specs.push_back(std::move(spec));
      continue;
    }
    schema::PostgresFetcher::Options options;
    options.resource_id = db.resource_id;
    options.project_id = project_id;
    options.dsn = db.dsn;
    options.pg_bin_path = db.pg_bin_path;
    options.schema_filter = {db.schema.filter.mode, db.schema.filter.names};
    options.migrations_client = migrations;
    options.max_schema_size = onprem.schema_max_file_size;
    // One object for all PostgreSQL entries of this call; a separate one for each would leave them
    // nothing to share.
    options.shared = shared;
    auto fetcher = std::make_shared<schema::PostgresFetcher>(std::move(options));
    spec.fetcher.fetcher = fetcher;
    spec.fetcher.trigger_projects = [f = fetcher.get()](const Context& ctx) {
      f->TriggerCVProjectCreation(ctx);
    };
    // Makes the worker eligible for the background retries. SetBackgroundRetry must still be
    // called before Start, or a silent PostgreSQL database ends Start with its error.
    spec.fetcher.retry_dsn = db.dsn;
    specs.push_back(std::move(spec));
  }
  return std::make_unique<OnpremSchemaProvider>(project_id, std::move(specs), clock);
}

}  // namespace sentrel::schema::provider
