/*
 * Polls the service database for clusters and managed storage locations and sends each one as an
 * ingestion on the channel that Start returns. One thread polls and another clears the last update
 * time at jittered intervals, so that a later pass asks for everything again. A failed delivery
 * clears it too, through the error callback carried by each item. The two threads and the callback
 * share last_update_ and clears_, both guarded by mu_. Start works once per provider, and Shutdown
 * cancels and joins both threads.
 */
#include "inventory/appdb_provider.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "config/validation.h"
#include "log/log.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

// The default time point stands for "no update yet" or "cleared", so it is logged as a word and
// not as a 1970 date.
std::string AppDBTimeText(SystemClock::time_point t) {
  return t == SystemClock::time_point{} ? "never" : FormatRFC3339Nano(t);
}

// Keeps the low 32 bits without a range check: 4294967297 becomes 1.
int32_t AppDBNarrow(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

PercentSource SystemPercentSource() {
  return [] {
    // Rejection sampling keeps the draw uniform: 256 is no multiple of 100.
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = getrandom(&byte, 1, 0);
      if (n != 1) {
        // A signal can interrupt the call before a byte arrives; that is retried, while other
        // failures are thrown to the caller.
        if (n < 0 && errno == EINTR) continue;
        throw Error(fmt::format("getrandom failed: {}", n < 0 ? std::strerror(errno) : "short"));
      }
      // Of the values 0 to 199, each remainder has exactly two sources, such as 7 and 107 for 7. A
      // byte of 200 or more is drawn again, so the result lies between 0 and 99.
      if (byte < 200) return static_cast<int>(byte % 100);
    }
  };
}

// Spreads the wait around the interval. With an interval of 60 minutes and a jitter of 10, a draw
// of 0 gives 50 minutes, 50 gives 60 and 99 gives 69.8. A jitter larger than the interval can make
// the result negative, which ForceResync treats as no wait.
Duration NextResyncWait(Duration interval, Duration jitter, const PercentSource& random) {
  int64_t n = 50;
  try {
    n = random();
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("could not generate random number for resync jitter, not jittering");
    // 50 is the midpoint, where the jitter cancels out and the wait equals the interval.
    n = 50;
  }
  return interval - jitter + Duration(n * jitter.count() / 50);
}

// Copies field by field, and some names differ between the two sides: pg_id comes from cluster_id,
// pg_type_id from pg_flavor and db_host from db_service_name.
pb::VastowlClusterMetadata VastowlClusterMetadataFrom(const db::servicedb::Cluster& c) {
  pb::VastowlClusterMetadata m;
  m.set_org_id(c.org_id);
  m.set_pg_id(c.cluster_id);
  m.set_name(c.cluster_name);
  m.set_provider_id(c.provider);
  m.set_region_id(c.region);
  m.set_instance_id(c.instance_id);
  m.set_instance_ram(AppDBNarrow(c.instance_ram));
  m.set_instance_cpu(AppDBNarrow(c.instance_cpu));
  m.set_instance_type(c.instance_type);
  m.set_pg_version(c.pg_version);
  m.set_pg_type_id(c.pg_flavor);
  m.set_volume_type_id(c.volume_type_id);
  m.set_volume_properties_id(c.volume_properties_id);
  m.set_storage_class(c.storage_class);
  m.set_storage_size(c.storage_size);
  m.set_number_of_backups(AppDBNarrow(c.num_backups));
  m.set_private_networking(c.private_networking);
  m.set_schedule_backup(c.schedule_backup);
  m.set_source_pg_id(c.source_pg_id);
  m.set_replicas(AppDBNarrow(c.replicas));
  m.set_db_name(c.db_name);
  m.set_db_port(AppDBNarrow(c.db_port));
  m.set_db_host(c.db_service_name);
  m.set_db_username(c.db_username);
  m.set_backup_retention_period(c.backup_retention_period);
  m.set_storage_iops(c.storage_iops);
  m.set_storage_throughput(c.storage_throughput);
  m.set_nodes(AppDBNarrow(c.nodes));
  m.set_replica_source_pg_id(c.replica_source_pg_id);
  m.set_cluster_type(c.cluster_type);
  m.set_image_size(c.image_size);
  m.set_status(c.status);
  m.set_status_id(AppDBNarrow(c.status_id));
  m.set_arch_id(c.arch_id);
  m.set_mvk_id(c.mvk_id);
  m.set_mvk_name(c.mvk_name);
  m.set_mvk_group_id(c.mvk_group_id);
  return m;
}

AppDBProvider::AppDBProvider(db::servicedb::ClustersRepository& clusters,
                             db::servicedb::StorageLocationRepository& storage_locations,
                             link::featureflags::FeatureFlagGetter& flags,
                             config::AppDBConfiguration conf, Clock& clock, PercentSource random)
    : clusters_(clusters),
      storage_locations_(storage_locations),
      flags_(flags),
      conf_(std::move(conf)),
      clock_(clock),
      random_(std::move(random)) {
  // The callback captures `this`, and the same callbacks object travels with every item sent. The
  // provider must therefore outlive the delivery of its items.
  auto callbacks = std::make_shared<IngestionCallbacks>();
  callbacks->on_error = [this](const Context&, const pb::IngestionResult*,
                               const std::exception_ptr& error) { HandleError(error); };
  callbacks_ = std::move(callbacks);
}

// Both threads use members of this object, so they are joined before any member is destroyed.
AppDBProvider::~AppDBProvider() { Shutdown(); }

std::shared_ptr<workpool::ItemChannel> AppDBProvider::Start(const Context& ctx) {
  // Shutdown does not reset run_, so a provider that was stopped cannot be started again.
  if (run_) throw Error("appdb provider already started");
  // A zero resync interval (with no jitter) would clear the last update
  // time, and log it, without pause.
  for (const auto& [key, value] :
       {std::pair{"provider.appdb.poll_interval", conf_.poll_interval},
        std::pair{"provider.appdb.resync_interval", conf_.resync_interval}}) {
    // Checked before run_ is set and before a thread exists, so a rejected configuration leaves
    // the provider unstarted.
    if (std::string problem = config::IntervalProblem(key, value); !problem.empty()) {
      throw Error(problem);
    }
  }
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  run_ = WithCancel(ctx);
  // The thread gets its own copy of the context and a share of the channel, so the channel lives
  // at least as long as the polling.
  poll_task_ = std::jthread([this, run = *run_, channel] { Poll(run, channel); });
  resync_task_ = std::jthread([this, run = *run_] { ForceResync(run); });
  return channel;
}

void AppDBProvider::Shutdown() {
  // Cancelling comes first: both loops end only through their context, and a join without it would
  // block. A second call finds nothing left to join.
  if (run_) run_->Cancel();
  if (poll_task_.joinable()) poll_task_.join();
  if (resync_task_.joinable()) resync_task_.join();
}

SystemClock::time_point AppDBProvider::GetLastUpdateTime() const {
  std::lock_guard lock(mu_);
  return last_update_;
}

void AppDBProvider::SetLastUpdateTime(SystemClock::time_point t) {
  std::lock_guard lock(mu_);
  last_update_ = t;
}

void AppDBProvider::ClearLastUpdate() {
  std::lock_guard lock(mu_);
  last_update_ = {};
  // The count lets a running pass notice a clear that the time alone would not show, as when
  // last_update_ was already at its default.
  ++clears_;
}

void AppDBProvider::HandleError(const std::exception_ptr& error) {
  // A null error means there was nothing to handle, so the last update time stays.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg(
        "processing error handler for appdb provider, resetting last update time to force "
        "a sync");
  } catch (...) {
    log::Error().Msg(
        "processing error handler for appdb provider, resetting last update time to force a "
        "sync");
  }
  ClearLastUpdate();
}

void AppDBProvider::Poll(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel) {
  Ticker ticker(conf_.poll_interval, clock_);
  while (ticker.Wait(ctx)) {
    try {
      SendAppDBIngestions(ctx, *channel);
    } catch (const std::exception& e) {
      // An exception after cancellation is taken as part of stopping and is not logged. Otherwise
      // the loop goes on and the next tick tries again.
      if (ctx.Done()) return;
      log::Error().Err(e).Msg("failed to send app DB ingestions");
    }
  }
}

void AppDBProvider::ForceResync(const Context& ctx) {
  const std::string interval = FormatDuration(conf_.resync_interval);
  const std::string jitter = FormatDuration(conf_.resync_jitter);
  log::Info()
      .Str("provider", "appdb")
      .Str("resync_interval", interval)
      .Str("resync_jitter", jitter)
      .Msg("starting force resync manager");
  for (;;) {
    Duration wait = NextResyncWait(conf_.resync_interval, conf_.resync_jitter, random_);
    log::Info()
        .Str("provider", "appdb")
        .Str("resync_interval", interval)
        .Str("resync_jitter", jitter)
        .Str("next_interval", FormatDuration(wait))
        .Msg("calculated next force resync");
    // A wait of zero or less skips the sleep, so the context is checked separately below; without
    // that check, cancellation could go unnoticed here.
    if (wait > Duration::zero() && !clock_.SleepFor(ctx, wait)) return;
    if (ctx.Done()) return;
    log::Info()
        .Str("provider", "appdb")
        .Str("resync_interval", interval)
        .Str("resync_jitter", jitter)
        .Msg("forcing resync");
    ClearLastUpdate();
  }
}

std::vector<std::string> AppDBProvider::EnabledProjects(const Context& ctx) {
  nlohmann::json value;
  try {
    value = flags_.FeatureFlag(ctx, kAppDBEnabledProjectsFlag);
  } catch (const std::exception&) {
    throw Wrap("failed to get app DB enabled project feature flag");
  }
  std::vector<std::string> projects;
  // A null flag value yields an empty list, which ClustersFor then rejects with an error, ending
  // the pass.
  if (!value.is_null()) {
    try {
      projects = value.get<std::vector<std::string>>();
    } catch (const std::exception&) {
      throw Wrap("failed to unmarshal app DB enabled project feature flag");
    }
  }
  log::Debug().Str("enabled_projects", value.dump()).Msg("loaded projects from flag");
  return projects;
}

std::vector<db::servicedb::Cluster> AppDBProvider::ClustersFor(
    const Context& ctx, const std::vector<std::string>& projects, SystemClock::time_point since) {
  // Tested before the additional projects are added, so those from the configuration do not make
  // up for an empty flag.
  if (projects.empty()) throw Error("no enabled projects for clusters");
  // "all" counts only as the sole entry. In a list such as ["all", "p1"] it is passed on as an
  // ordinary project ID.
  if (projects.size() == 1 && projects[0] == "all") {
    log::Debug().Msg("app-db provider fetching all cluster resources");
    return clusters_.FindActiveClusters(ctx, since);
  }
  std::vector<std::string> list = projects;
  list.insert(list.end(), conf_.additional_enabled_projects.begin(),
              conf_.additional_enabled_projects.end());
  log::Debug().Strs("projects", list).Msg("app-db provider fetching clusters for project");
  return clusters_.FindActiveClustersByProjectID(ctx, list, since);
}

// Follows the same project rules as ClustersFor; a change to one usually belongs in the other, or
// a pass would cover different projects for the two kinds.
std::vector<db::servicedb::ManagedStorageLocation> AppDBProvider::StorageLocationsFor(
    const Context& ctx, const std::vector<std::string>& projects, SystemClock::time_point since) {
  if (projects.empty()) throw Error("no enabled projects for managed storage locations");
  if (projects.size() == 1 && projects[0] == "all") {
    log::Debug().Msg("app-db provider fetching all managed storage location resources");
    return storage_locations_.GetCreatedSince(ctx, since);
  }
  std::vector<std::string> list = projects;
  list.insert(list.end(), conf_.additional_enabled_projects.begin(),
              conf_.additional_enabled_projects.end());
  log::Debug()
      .Strs("projects", list)
      .Msg("app-db provider fetching managed storage locations for project");
  return storage_locations_.GetCreatedSinceByProjectID(ctx, list, since);
}

void AppDBProvider::SendAppDBIngestions(const Context& ctx, workpool::ItemChannel& channel) {
  log::Debug().Msg("fetching active projects for appdb provider");
  std::vector<std::string> projects = EnabledProjects(ctx);

  // Taken before the queries, so a change made while they run is not missed. If a pass starts at
  // 12:00:00 and a row changes at 12:00:03 during the query, the next pass still asks from
  // 12:00:00.
  const SystemClock::time_point start = clock_.SystemNow();
  SystemClock::time_point since;
  uint64_t clears_at_start;
  {
    std::lock_guard lock(mu_);
    since = last_update_;
    // Read under the same lock as last_update_, so the time and the count belong together.
    clears_at_start = clears_;
  }
  log::Info()
      .Str("last_check", AppDBTimeText(since))
      .Msg("finding active clusters since last check");

  std::vector<db::servicedb::Cluster> clusters;
  try {
    clusters = ClustersFor(ctx, projects, since);
  } catch (const std::exception&) {
    throw Wrap("failed to get clusters");
  }
  std::vector<db::servicedb::ManagedStorageLocation> locations;
  try {
    // Both queries must succeed before the time moves. If this one throws, the clusters already
    // fetched are not sent, and the next pass asks for them again.
    locations = StorageLocationsFor(ctx, projects, since);
  } catch (const std::exception&) {
    throw Wrap("failed to get managed storage locations");
  }
  log::Info().Int("count", static_cast<int64_t>(clusters.size())).Msg("fetched active clusters");

  {
    // A clear since the queries began (a failed delivery, a forced resync)
    // asks for everything again: it must not be overwritten.
    std::lock_guard lock(mu_);
    // If clears_ was 4 at the start and is 5 now, the cleared time stays and the next pass fetches
    // everything. The time moves before the items go out, so an error reported for one of them
    // clears the new value.
    if (clears_ == clears_at_start) last_update_ = start;
  }

  for (const db::servicedb::Cluster& c : clusters) {
    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(std::string(kVastowlClusterType));
    ingestion->set_id(c.cluster_id);
    *ingestion->mutable_metadata()->mutable_vastowl_cluster_metadata() =
        VastowlClusterMetadataFrom(c);
    // When Send returns false the whole pass ends, and the remaining clusters and all storage
    // locations are not sent.
    if (!channel.Send(ctx, ProjectScopedIngestion{c.project_id, std::move(ingestion), callbacks_}))
      return;
  }
  for (const db::servicedb::ManagedStorageLocation& l : locations) {
    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(std::string(kVastowlStorageLocationType));
    ingestion->set_id(l.id);
    pb::StorageLocationMetadata& m =
        *ingestion->mutable_metadata()->mutable_storage_location_metadata();
    m.set_prefix(l.prefix);
    m.set_cloud_provider_id(l.cloud_provider_id);
    m.set_region_id(l.region_id);
    if (!channel.Send(ctx, ProjectScopedIngestion{l.project_id, std::move(ingestion), callbacks_}))
      return;
  }
}

}  // namespace sentrel::inventory
