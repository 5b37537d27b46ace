// The usage collector: builds one usage record per cycle from the host facts
// and the flavour and version of every PostgreSQL the agent serves.
//
// The DSN list is fixed at start-up (`CollectDSNs`): the on-premises
// databases in configuration order, then the sidecar's `local_dsn` when it
// has a `resource_id`. Each cycle opens one pool per DSN, one after the
// other, under its own 10 s deadline (connect, ping, `SELECT version()`), so
// one hung database costs the cycle at most that; the pool is closed before
// the next DSN. A DSN that is not PostgreSQL, cannot be reached or does not
// answer is skipped with a warning (its password masked); a failure to read
// the host facts ends the cycle with that error.
//
// Runs on the usage manager's task only; keeps no state between cycles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/configuration.h"
#include "platform/host/host.h"
#include "usage/submitter/agent_usage.h"

namespace sentrel::usage {

inline constexpr auto kPerDatabaseDeadline = std::chrono::seconds(10);
inline constexpr uint64_t kMinVolumeBytes = uint64_t{1} << 30;

std::vector<std::string> CollectDSNs(const config::ProviderConfiguration& provider);

// The volumes of a record: per device, the first partition mounted "rw"
// whose size can be read and is at least 1 GiB.
std::vector<submitter::Volume> CollectVolumes(const platform::host::Host& host);

class PostgresqlCollector : public submitter::Collector {
 public:
  PostgresqlCollector(std::vector<std::string> dsns, const platform::host::Host& host,
                      Clock& clock = RealClock())
      : dsns_(std::move(dsns)), host_(host), clock_(clock) {}

  std::unique_ptr<submitter::Usager> Collect(const Context& ctx) override;

  const std::vector<std::string>& dsns() const { return dsns_; }

 private:
  const std::vector<std::string> dsns_;
  const platform::host::Host& host_;
  Clock& clock_;
};

std::unique_ptr<PostgresqlCollector> NewPostgresqlCollector(std::vector<std::string> dsns,
                                                            const platform::host::Host& host);

}  // namespace sentrel::usage
