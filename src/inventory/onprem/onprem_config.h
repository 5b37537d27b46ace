// The on-premises estate as data sources: the `provider.onprem` section
// turned into the ordered list the on-premises provider polls.
//
// `DataSources` builds, without initialising any: the host source (unless
// `host.skip_data_source`), one source per cluster (an MVKClusterSource for
// the manager "mvk", exactly so written, else a ClusterSource), then the
// database sources (`DBSources`: every cluster node, then every standalone
// database; entries with `skip_data_source` left out). The list is sorted by
// estate identifier (byte order) and a duplicate identifier, across every
// kind of source, fails the call with the smallest duplicated one.
//
// The sources point into the configuration copy held here: the OnPremConfig
// must outlive them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/configuration.h"
#include "inventory/onprem/datasource.h"
#include "inventory/onprem/sources.h"

namespace sentrel::inventory::onprem {

class OnPremConfig {
 public:
  virtual ~OnPremConfig() = default;
  virtual std::vector<std::shared_ptr<OnPremDataSource>> DataSources() = 0;
  virtual Duration PollInterval() const = 0;
};

// What the sources use beyond the configuration (tests replace them).
struct SourceDeps {
  HostFactsReader host_facts = ReadHostFacts;
  AttestorsFactory attestors;  // null: AWS, Google Cloud and Azure
  OracleOpener oracle_opener;  // null: the SafeOracleDriver
};

class StaticOnPremConfig final : public OnPremConfig {
 public:
  StaticOnPremConfig(config::OnPremConfiguration cfg, std::string location_id,
                     SourceDeps deps = {});

  std::vector<std::shared_ptr<OnPremDataSource>> DataSources() override;
  Duration PollInterval() const override { return cfg_.poll_interval; }

  // The database sources; `host` (may be null) becomes their parent unless
  // an entry disables the association.
  std::vector<std::shared_ptr<OnPremDataSource>> DBSources(const OnPremDataSource* host);

 private:
  const config::OnPremConfiguration cfg_;
  const std::string location_id_;
  SourceDeps deps_;
};

// The first identifier that occurs twice in `sources`, if any.
std::optional<std::string> ContainsDuplicate(
    const std::vector<std::shared_ptr<OnPremDataSource>>& sources);

// The lower-cased scheme of a URL DSN; empty when the text is no URL (a
// key=value DSN).
std::string DSNScheme(std::string_view dsn);

}  // namespace sentrel::inventory::onprem
