#include "inventory/onprem/provider.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/bounded_round.h"
#include "base/ticker.h"
#include "config/validation.h"
#include "db/connect.h"
#include "db/connect_attempts.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "log/log.h"
#include "metrics/onprem/provider.h"
#include "unit/retry_queue.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

constexpr char kLocalNodeNameQuery[] = "SELECT node_name FROM omra.local_node_summary LIMIT 1";
constexpr char kGroupOfNodeQuery[] =
    "SELECT node_group_name FROM omra.node_summary WHERE node_name = $1";

nlohmann::json IngestionJson(const pb::Ingestion& ingestion) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(ingestion, &text, options).ok()) return {};
  return nlohmann::json::parse(text, nullptr, false);
}

// The per-database runner settings.
config::RunnerConfiguration RunnerSettings(const config::RunnerConfiguration& section,
                                           const config::DBConfig& db) {
  config::RunnerConfiguration r;
  r.enabled = true;
  r.dispatcher_server = section.dispatcher_server;
  r.resource_id = db.resource_id;
  r.runner_id = db.resource_id;
  r.resource_id_grpc_header = section.resource_id_grpc_header;
  r.runner_id_grpc_header = section.runner_id_grpc_header;
  r.local_dsn = db.dsn;
  r.application_db_name.clear();
  r.heartbeat_interval = section.heartbeat_interval;
  r.max_parallelism = section.max_parallelism;
  return r;
}

// The table-schema streaming of `db`, when its settings, the schema client
// and its DSN allow it.
std::optional<unit::TableStreamingPlan> TableSchemaStreaming(
    const std::string& project_id, const config::DBConfig& db, const std::string& cluster_id,
    const std::shared_ptr<const schema::tables::TableHashClient>& schemas_client,
    const std::shared_ptr<db::SharedReads>& shared) {
  if (!db.table_streaming.enabled) {
    log::Debug()
        .Str("resource_id", db.resource_id)
        .Msg("table schema streaming disabled for this database");
    return std::nullopt;
  }
  if (!schemas_client) {
    log::Warn()
        .Str("resource_id", db.resource_id)
        .Msg("table schema streaming requested but schema client not available");
    return std::nullopt;
  }
  bool postgres = false;
  try {
    postgres = db::SchemeFromDSN(db.dsn) == db::DatabaseType::kPostgreSQL;
  } catch (const std::exception&) {
  }
  if (!postgres) {
    log::Debug()
        .Str("resource_id", db.resource_id)
        .Msg("table schema streaming only supported for PostgreSQL");
    return std::nullopt;
  }
  log::Info().Str("resource_id", db.resource_id).Msg("starting table schema streaming");
  return unit::TableStreamingPlan{
      // The server's hashes load in the passes: a database's start waits on
      // the database only.
      .options = {.ids = {project_id, cluster_id, db.resource_id},
                  .dsn = db.dsn,
                  .shared = shared,
                  .load_hashes_in_passes = true},
      .client = schemas_client};
}

// What asking one source came to.
struct PollAnswer {
  pb::Metadata metadata;
  std::exception_ptr error;
};

// What starting one database came to.
struct StartOutcome {
  // What started, also when a later part failed (see Provider::Keep).
  std::unique_ptr<unit::Unit> unit;
  // The database's pool could not be opened.
  std::exception_ptr connect_error;
  // A part of its unit could not start.
  std::exception_ptr start_error;
};

// The first connections of the databases tried at start-up, handed from the
// thread that waits on them to the starts, each start waiting for its own.
class FirstConnections {
 public:
  explicit FirstConnections(size_t count) : answers_(count) {}

  void Put(size_t i, std::exception_ptr error, db::MadeConn conn) {
    {
      std::lock_guard lock(mu_);
      answers_[i] = Answer{std::move(error), std::move(conn)};
    }
    cv_.notify_all();
  }
  // Waits for the answer of database `i`; false when `ctx` ends first.
  bool Take(const Context& ctx, size_t i, std::exception_ptr& error, db::MadeConn& conn) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(ctx, cv_, lock, [&] { return answers_[i].has_value(); })) return false;
    error = std::move(answers_[i]->error);
    conn = std::move(answers_[i]->conn);
    answers_[i].reset();
    return true;
  }

 private:
  struct Answer {
    std::exception_ptr error;
    db::MadeConn conn;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::optional<Answer>> answers_;
};

}  // namespace

std::string DiscoverOMRAGroupName(const Context& ctx, db::Pgx& pool) {
  std::string node;
  try {
    pool.QueryRow(ctx, kLocalNodeNameQuery).Scan(node);
  } catch (const std::exception&) {
    throw Wrap("failed to get local node name");
  }
  std::string group;
  try {
    pool.QueryRow(ctx, kGroupOfNodeQuery, {node}).Scan(group);
  } catch (const std::exception&) {
    throw Wrap(fmt::format("failed to get group name for node {}", node));
  }
  return group;
}

ProviderOption WithSchemasClient(std::shared_ptr<const schema::tables::TableHashClient> client) {
  return [client = std::move(client)](Provider& p) { p.schemas_client_ = client; };
}
ProviderOption WithRunnerAuth(link::runner::RunnerAuth auth) {
  return [auth = std::move(auth)](Provider& p) { p.runner_auth_ = auth; };
}
ProviderOption WithPushRegistry(std::shared_ptr<platform::prom::Registerer> registry) {
  return [registry = std::move(registry)](Provider& p) { p.push_registry_ = registry; };
}
ProviderOption WithSourceDeps(SourceDeps deps) {
  return [deps = std::move(deps)](Provider& p) { p.source_deps_ = deps; };
}
ProviderOption WithStatsCollectorFactory(StatsCollectorFactory factory) {
  return [factory = std::move(factory)](Provider& p) { p.stats_factory_ = factory; };
}
ProviderOption WithRetryPolicy(Duration initial, Duration max) {
  return [initial, max](Provider& p) {
    p.retry_initial_ = initial;
    p.retry_max_ = max;
  };
}

ProviderOption WithLateRetryPolicy(Duration initial, Duration max) {
  return [initial, max](Provider& p) {
    p.late_retry_initial_ = initial;
    p.late_retry_max_ = max;
  };
}
ProviderOption WithFirstConnectDeadline(Duration deadline) {
  return [deadline](Provider& p) { p.first_connect_deadline_ = deadline; };
}
ProviderOption WithOnPremConfig(std::shared_ptr<OnPremConfig> config) {
  return [config = std::move(config)](Provider& p) { p.onprem_config_ = config; };
}

Provider::Provider(std::string project_id, config::AgentConfiguration cfg,
                   std::vector<ProviderOption> options)
    : project_id_(std::move(project_id)), cfg_(std::move(cfg)) {
  for (const auto& o : options) o(*this);
  std::string location_id = cfg_.dispatcher.enabled ? cfg_.dispatcher.location_id : "";
  if (!onprem_config_) {
    onprem_config_ =
        std::make_shared<StaticOnPremConfig>(cfg_.provider.onprem, location_id, source_deps_);
  }
}

Provider::~Provider() { Shutdown(); }

void Provider::Shutdown() {
  if (poll_ctx_) poll_ctx_->Cancel();
  if (stream_ctx_) stream_ctx_->Cancel();
  if (metrics_ctx_) metrics_ctx_->Cancel();
  if (poll_.joinable()) poll_.join();
  if (metrics_waiter_.joinable()) metrics_waiter_.join();
  if (retries_) retries_->Stop();
  std::vector<std::unique_ptr<unit::Unit>> units;
  {
    std::lock_guard lock(mu_);
    units.swap(units_);
  }
  units.clear();
  metrics_.reset();
}

// ---- polling ---------------------------------------------------------------------------------

std::shared_ptr<workpool::ItemChannel> Provider::Start(const Context& ctx) {
  if (poll_ctx_) throw Error("onprem provider already started");
  Duration interval = onprem_config_->PollInterval();
  if (std::string problem = config::IntervalProblem("provider.onprem.poll_interval", interval);
      !problem.empty()) {
    throw Error(problem);
  }
  std::vector<std::shared_ptr<OnPremDataSource>> sources = onprem_config_->DataSources();
  for (const auto& s : sources) s->Init(ctx);
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  poll_ctx_ = WithCancel(ctx);
  poll_ = std::jthread([this, run = *poll_ctx_, sources = std::move(sources), channel,
                        interval]() mutable { Run(run, std::move(sources), channel, interval); });
  return channel;
}

void Provider::Run(const Context& ctx, std::vector<std::shared_ptr<OnPremDataSource>> sources,
                   std::shared_ptr<workpool::ItemChannel> channel, Duration interval) {
  Ticker ticker(interval);
  Duration deadline = std::min(kSourceDeadline, interval);
  if (!ctx.Done()) {
    Poll(ctx, sources, *channel, deadline);
    while (ticker.Wait(ctx)) Poll(ctx, sources, *channel, deadline);
  }
  for (const auto& s : sources) {
    log::Debug()
        .Str("type", s->Type())
        .Str("estate", s->EstateID())
        .Msg("closing data source for estate");
    s->Close();
  }
}

void Provider::Poll(const Context& ctx,
                    const std::vector<std::shared_ptr<OnPremDataSource>>& sources,
                    workpool::ItemChannel& channel, Duration deadline) {
  if (ctx.Done()) return;
  // At most kPollConcurrency sources are asked at once, each with a deadline
  // of its own, and their answers are taken in the sources' order. The
  // round's end cancels what is under way.
  OrderedRound<PollAnswer> round(
      ctx, sources.size(),
      {.concurrency = kPollConcurrency,
       .thread_failed =
           [](const std::exception& e) {
             log::Warn().Str("error", e.what()).Msg("failed to start a poll thread");
           }},
      [&](const Context& round_ctx, size_t i) {
        PollAnswer a;
        try {
          CancelableContext source_ctx = WithTimeout(round_ctx, deadline);
          a.metadata = sources[i]->Data(source_ctx);
        } catch (const std::exception&) {
          a.error = std::current_exception();
        }
        return a;
      });
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::shared_ptr<OnPremDataSource>& source = sources[i];
    if (ctx.Done()) return;
    std::optional<PollAnswer> answer = round.Take(i);
    if (!answer) return;
    if (answer->error) {
      try {
        std::rethrow_exception(answer->error);
      } catch (const std::exception& e) {
        if (IsError<NotClusterLeaderError>(e)) {
          log::Debug()
              .Str("type", source->Type())
              .Str("estate", source->EstateID())
              .Msg("not cluster leader, skipping cluster ingestion");
        } else {
          log::Error()
              .Err(e)
              .Str("type", source->Type())
              .Str("estate", source->EstateID())
              .Msg("failed to get data from data source");
        }
      }
      continue;
    }
    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(source->Type());
    ingestion->set_id(source->EstateID());
    *ingestion->mutable_metadata() = std::move(answer->metadata);
    log::Info().Json("ingestion", IngestionJson(*ingestion)).Msg("sending on-prem ingestion");
    ProjectScopedIngestion item{project_id_, std::move(ingestion), nullptr};
    if (!channel.Send(ctx, std::any(std::move(item)))) return;
  }
}

// ---- metrics ---------------------------------------------------------------------------------

void Provider::StartMetrics(const Context& ctx) {
  if (!push_registry_) throw Error("on-prem metrics need the push-metrics registry");
  if (metrics_ctx_) throw Error("on-prem metrics already started");
  metrics_ctx_ = WithCancel(ctx);
  const Context& run = *metrics_ctx_;
  metrics_ = metrics::onprem::New(run, cfg_, *push_registry_);
  log::Debug().Msg("starting on-prem metrics provider");
  metrics_->Start(run);
  metrics_waiter_ = std::jthread([run] {
    run.Wait();
    log::Debug().Msg("shutting down on-prem metrics provider");
    // The collector's run ends with the same Context; the provider joins it.
    log::Debug().Msg("shut down on-prem metrics provider");
  });
}

// ---- streams ---------------------------------------------------------------------------------

std::vector<std::string> Provider::StreamingDatabases() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& u : units_) out.push_back(u->resource_id());
  return out;
}

void Provider::Stream(const Context& ctx, const config::AgentConfiguration& cfg) {
  const config::OnPremConfiguration& onprem = cfg.provider.onprem;
  if (!onprem.runner.enabled) {
    log::Info().Msg("streaming disabled for on-prem provider");
    return;
  }
  if (stream_ctx_) throw Error("onprem streams already started");
  stream_ctx_ = WithCancel(ctx);
  const Context& run = *stream_ctx_;
  log::Info().Msg("starting sentrel stream connection for onprem provider");
  // Configuration errors end start-up before any database is tried.
  struct Pending {
    config::OnPremDB db;
    config::RunnerConfiguration settings;
    link::runner::RunnerClient client;
    db::ConnConfig config;
  };
  std::vector<Pending> pending;
  for (const config::OnPremDB& db : onprem.AllDatabases()) {
    const std::string& id = db.config.resource_id;
    // Configuration errors end start-up; a database that is down does not.
    db::DatabaseType type;
    try {
      if (db.config.dsn.empty()) throw db::DsnEmptyError();
      type = db::SchemeFromDSN(db.config.dsn);
    } catch (const db::SchemeError& e) {
      if (e.kind() == "unknown") {
        log::Info()
            .Str("resource_id", id)
            .Msg("database is not a PostgreSQL database, starting no runner for it");
        continue;
      }
      log::Error().Err(e).Str("resource_id", id).Msg("failed to connect to db");
      throw;
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("resource_id", id).Msg("failed to connect to db");
      throw;
    }
    if (type != db::DatabaseType::kPostgreSQL) {
      log::Info()
          .Str("resource_id", id)
          .Msg("database is not a PostgreSQL database, starting no runner for it");
      continue;
    }
    config::RunnerConfiguration settings = RunnerSettings(onprem.runner, db.config);
    link::runner::RunnerClient client;
    try {
      client = link::runner::NewRunnerClient(settings, runner_auth_);
    } catch (const std::exception& e) {
      log::Error().Err(e).Str("resource_id", id).Msg("failed to create new runner client");
      throw;
    }
    db::ConnConfig config;
    try {
      config = db::ParseConfig(db.config.dsn);
    } catch (const std::exception&) {
      db::DsnInvalidError e(db::MaskDSN(db.config.dsn), std::current_exception());
      log::Error().Err(e).Str("resource_id", id).Msg("failed to connect to db");
      throw e;
    }
    config.application_name = "sentrel-runner";
    pending.push_back({db, std::move(settings), std::move(client), std::move(config)});
  }

  // Each database's start waits for its first connection and then runs
  // under one deadline, its own pool's opening included, at most
  // kStartConcurrency at once; the outcomes are taken in configuration
  // order, so that the first failure in that order ends start-up and the
  // entries of the calling thread keep that order. A database that misses
  // its deadline has its unit stopped and is retried in the background, as
  // one that does not answer is. The starts run under the Context their
  // units keep, so the round never cancels it; the round's end waits for
  // the starts under way (each bounded by its deadline), and the outcomes
  // not taken are dropped, which stops their units.
  FirstConnections answers(pending.size());
  OrderedRound<StartOutcome> round(
      run, pending.size(),
      {.concurrency = kStartConcurrency,
       .own_context = false,
       .thread_failed =
           [](const std::exception& e) {
             log::Warn().Str("error", e.what()).Msg("failed to start a database start thread");
           }},
      [&](const Context& ctx, size_t i) {
        const Pending& p = pending[i];
        const config::DBConfig& entry = p.db.config;
        StartOutcome out;
        std::exception_ptr failure;
        db::MadeConn made;
        if (!answers.Take(ctx, i, failure, made)) return out;  // the round ends with ctx
        CancelableContext bound = WithTimeout(ctx, first_connect_deadline_);
        std::shared_ptr<db::Pgx> pool;
        try {
          if (failure) throw db::PingError(db::MaskDSN(entry.dsn), failure);
          pool = db::Connect(bound, entry.dsn, "sentrel-runner", std::move(made),
                             unit::UnitPoolOptions());
        } catch (...) {
          if (!failure && bound.Done() && !ctx.Done()) {
            // It answered and then stalled: a late start, not an unreachable one.
            out.start_error = std::make_exception_ptr(
                unit::StartDeadlineError("pool opening", std::current_exception()));
          } else {
            out.connect_error = std::current_exception();
          }
          return out;
        }
        try {
          StartDatabase(ctx, bound, p.db, p.settings, p.client, std::move(pool), out.unit);
        } catch (...) {
          out.start_error = std::current_exception();
        }
        return out;
      });

  // The databases are tried side by side, kConnectAttemptsAtOnce at a time
  // in configuration order (each login costs this thread and the server a
  // share of their time, so a thousand at once would let the last ones miss
  // their deadline), each within its own deadline from its own start, so
  // that start-up waits about as long as the slowest of them, not for their
  // sum. The connection of a database that answered becomes its pool's
  // first, and its start begins while the others are still tried.
  if (!pending.empty()) {
    db::ConnectAttempts attempts;
    size_t tried = 0;
    auto try_next = [&] {
      attempts.Start(tried, pending[tried].config, first_connect_deadline_, /*keep=*/true);
      ++tried;
    };
    while (tried < std::min(pending.size(), kConnectAttemptsAtOnce)) try_next();
    for (size_t ended = 0; ended < pending.size();) {
      if (run.Done()) return;
      for (db::ConnectAttempts::Outcome& o :
           attempts.Wait(run, SteadyClock::now() + std::chrono::hours(1))) {
        answers.Put(o.key, std::move(o.error), std::move(o.conn));
        ++ended;
        if (tried < pending.size()) try_next();
      }
    }
  }

  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    const config::OnPremDB& db = p.db;
    const std::string& id = db.config.resource_id;
    std::optional<StartOutcome> out = round.Take(i);
    if (!out) return;  // the stream's Context ended
    if (out->unit) Keep(std::move(out->unit));
    bool late = false;
    if (out->start_error) {
      try {
        std::rethrow_exception(out->start_error);
      } catch (const unit::StartDeadlineError& e) {
        late = true;
        log::Warn()
            .Err(e)
            .Str("resource_id", id)
            .Str("step", e.step())
            .Msg("database did not start in time, retrying in the background");
      }
    } else if (out->connect_error) {
      try {
        std::rethrow_exception(out->connect_error);
      } catch (const std::exception& e) {
        if (!IsError<db::PingError>(e)) {
          log::Error().Err(e).Str("resource_id", id).Msg("failed to connect to db");
          throw;
        }
        log::Warn()
            .Err(e)
            .Str("resource_id", id)
            .Msg("failed to connect to db, retrying in the background");
      }
    } else {
      continue;
    }
    Retry(run, p.db, p.settings, p.client, late);
  }
}

void Provider::Retry(const Context& ctx, const config::OnPremDB& db,
                     const config::RunnerConfiguration& settings,
                     const link::runner::RunnerClient& client, bool late) {
  if (!retries_) {
    retries_ = std::make_unique<unit::RetryQueue>(ctx, retry_initial_, retry_max_,
                                                  late_retry_initial_, late_retry_max_);
  }
  retries_->Add(
      db.config.resource_id, db.config.dsn, "sentrel-runner",
      [this, db, settings, client](const Context& ctx, db::MadeConn made) {
        // As at start-up, one deadline bounds the whole start.
        CancelableContext bound = WithTimeout(ctx, first_connect_deadline_);
        // Throws while the database is still unreachable.
        std::shared_ptr<db::Pgx> pool;
        try {
          pool = db::Connect(bound, db.config.dsn, "sentrel-runner", std::move(made),
                             unit::UnitPoolOptions());
        } catch (...) {
          if (bound.Done() && !ctx.Done()) {
            throw unit::StartDeadlineError("pool opening", std::current_exception());
          }
          throw;
        }
        const std::string& resource = db.config.resource_id;
        log::Info().Str("resource_id", resource).Msg("database reachable, starting its runner");
        std::unique_ptr<unit::Unit> unit;
        try {
          StartDatabase(ctx, bound, db, settings, client, std::move(pool), unit);
          Keep(std::move(unit));
        } catch (const unit::StartDeadlineError&) {
          throw;  // nothing of it runs: retried, late
        } catch (const std::exception& e) {
          Keep(std::move(unit));
          log::Error()
              .Err(e)
              .Str("resource_id", resource)
              .Msg("failed to start the database's runner");
        }
      },
      late);
}

void Provider::StartDatabase(const Context& ctx, const Context& bound, const config::OnPremDB& db,
                             const config::RunnerConfiguration& settings,
                             const link::runner::RunnerClient& client,
                             std::shared_ptr<db::Pgx> pool, std::unique_ptr<unit::Unit>& unit) {
  const config::DBConfig& entry = db.config;
  unit = std::make_unique<unit::Unit>(project_id_, entry.resource_id,
                                      unit::UnitDeps{.stats_factory = stats_factory_,
                                                     .scheduler = &workers_.scheduler(),
                                                     .shared_reads = shared_reads_});
  unit::UnitPlan plan;
  plan.pool = pool;
  plan.runner = {client, settings, entry.mnex_collector, "starting onprem runner"};
  plan.tables = [&] {
    return TableSchemaStreaming(project_id_, entry, db.cluster_id, schemas_client_, shared_reads_);
  };
  plan.stats = [&, started = unit.get()]() -> std::optional<unit::StatsPlan> {
    const config::StatsCollectorConfiguration& stats = entry.metrics.stats;
    if (!stats.enabled) {
      log::Info().Msg("stats collector is not enabled");
      return std::nullopt;
    }
    StatsTarget target{project_id_, db.cluster_id, std::nullopt, sentr::model::SELF_HOSTED_ON_PREM};
    if (db.cluster_type == "mvk") {
      target.cluster_type = sentr::model::SELF_HOSTED_ON_PREM_MVK;
      started->SetStep("group read");
      try {
        target.group_id = DiscoverOMRAGroupName(bound, *pool);
      } catch (const std::exception& e) {
        log::Warn().Err(e).Msg("failed to discover OMRA group name for stats collector");
      }
      started->SetStep("statistics");
    }
    return unit::StatsPlan{stats, std::move(target)};
  };
  unit->Start(ctx, std::move(plan), bound);
}

void Provider::Keep(std::unique_ptr<unit::Unit> unit) {
  if (!unit || !unit->RunnerStarted()) return;
  std::lock_guard lock(mu_);
  units_.push_back(std::move(unit));
}

}  // namespace sentrel::inventory::onprem
