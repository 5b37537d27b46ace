// The service-database provider ("appdb"): the managed-service clusters and
// the managed storage locations of the projects that the feature flag
// "sentrel-appdb-enabled-projects" enables, read from the platform's
// application and service databases and reported as "vastowl/cluster" and
// "vastowl/managedstoragelocation" records.
//
// Each poll (`poll_interval`, the first at the first tick) reads what
// changed since the start of the last pass whose two queries succeeded
// (`last_update`; the zero time means "never", and the next pass reads
// everything within the repositories' windows), then sends one record per
// row. A second task clears `last_update` about every `resync_interval`
// (spread by `resync_jitter`), and a failed delivery of any record clears it
// too, so that everything is sent again. A clear that happens while a pass
// runs wins: that pass does not write its start time afterwards.
//
// `Start` refuses a poll_interval or resync_interval that is not positive
// (config::IntervalProblem): either would make its task spin.
//
// Threads: the poll task and the resync task, started by `Start`, ended by
// its Context or `Shutdown`, joined by `Shutdown` or the destructor; the
// exporter's task runs the records' error callback. `last_update` and the
// count of clears are guarded by `mu_`; nothing else is shared. The
// repositories and the flag getter must outlive the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/configuration.h"
#include "db/servicedb/clusters_repository.h"
#include "db/servicedb/storage_location_repository.h"
#include "inventory/contracts.h"
#include "link/featureflags/feature_flags.h"

namespace sentrel::inventory {

inline constexpr std::string_view kVastowlClusterType = "vastowl/cluster";
inline constexpr std::string_view kVastowlStorageLocationType = "vastowl/managedstoragelocation";
inline constexpr char kAppDBEnabledProjectsFlag[] = "sentrel-appdb-enabled-projects";

// A uniformly drawn integer from 0 to 99; throws when the source fails.
using PercentSource = std::function<int()>;
// The system's cryptographic random source.
PercentSource SystemPercentSource();

// The wait before the next forced resynchronisation: `interval` − `jitter` +
// n × `jitter` / 50 for a drawn n (50 when the source fails, with a warning).
Duration NextResyncWait(Duration interval, Duration jitter, const PercentSource& random);

// A cluster row as its ingestion metadata.
::sentrel_ingest::v1::VastowlClusterMetadata VastowlClusterMetadataFrom(
    const db::servicedb::Cluster& cluster);

class AppDBProvider : public Provider {
 public:
  AppDBProvider(db::servicedb::ClustersRepository& clusters,
                db::servicedb::StorageLocationRepository& storage_locations,
                link::featureflags::FeatureFlagGetter& flags, config::AppDBConfiguration conf,
                Clock& clock = RealClock(), PercentSource random = SystemPercentSource());
  ~AppDBProvider() override;

  std::string ID() const override { return "appdb"; }
  // Never fails; a non-positive poll interval is refused.
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void Shutdown() override;

  // One pass: reads and sends (each send waits for the channel). Throws the
  // pass's error; nothing is sent then and `last_update` stays.
  void SendAppDBIngestions(const Context& ctx, workpool::ItemChannel& channel);

  SystemClock::time_point GetLastUpdateTime() const;
  void SetLastUpdateTime(SystemClock::time_point t);

 private:
  void Poll(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel);
  void ForceResync(const Context& ctx);
  void ClearLastUpdate();
  void HandleError(const std::exception_ptr& error);
  std::vector<std::string> EnabledProjects(const Context& ctx);
  std::vector<db::servicedb::Cluster> ClustersFor(const Context& ctx,
                                                  const std::vector<std::string>& projects,
                                                  SystemClock::time_point since);
  std::vector<db::servicedb::ManagedStorageLocation> StorageLocationsFor(
      const Context& ctx, const std::vector<std::string>& projects, SystemClock::time_point since);

  db::servicedb::ClustersRepository& clusters_;
  db::servicedb::StorageLocationRepository& storage_locations_;
  link::featureflags::FeatureFlagGetter& flags_;
  const config::AppDBConfiguration conf_;
  Clock& clock_;
  const PercentSource random_;
  std::shared_ptr<const IngestionCallbacks> callbacks_;

  mutable std::mutex mu_;  // guards last_update_ and clears_
  SystemClock::time_point last_update_{};
  uint64_t clears_ = 0;

  std::optional<CancelableContext> run_;
  std::jthread poll_task_;
  std::jthread resync_task_;
};

}  // namespace sentrel::inventory
