// The on-premises data sources: the host, the configured clusters, the
// distributed (MVK) clusters and the PostgreSQL and Oracle databases, each
// reported as one ingestion record per poll.
//
// Contract of a source, as the on-premises provider drives it: `Init` once
// (its failure ends the provider's start, so it fails only on what waiting
// cannot mend: the configuration), then `Data` on every poll, then `Close`
// once. Sources that need a database open what they need in `Data` when it
// is not open yet, so one database that is down at start-up fails only its
// own polls until it answers. `Data` returns the `Metadata` message with
// exactly one payload set, or throws; a source that must not report on this
// poll throws `NotClusterLeaderError`, which the provider logs at debug
// level instead of as a failure.
//
// Threads: a source is used by one task at a time (the provider's start,
// then its poll task) and takes no locks.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kvo-api-sentrel-ingest/metadata.pb.h"

namespace sentrel::inventory::onprem {

inline constexpr char kHostType[] = "onprem/host";
inline constexpr char kClusterType[] = "onprem/cluster";
inline constexpr char kMVKClusterType[] = "onprem/mvk-cluster";
inline constexpr char kPostgresType[] = "onprem/postgres-db";
inline constexpr char kOracleType[] = "onprem/oracle";

class OnPremDataSource {
 public:
  virtual ~OnPremDataSource() = default;
  // Releases what Init and Data opened; the source is not used afterwards.
  virtual void Close() = 0;
  virtual ::sentrel_ingest::v1::Metadata Data(const Context& ctx) = 0;
  virtual std::string EstateID() const = 0;
  virtual void Init(const Context& ctx) = 0;
  virtual std::string Type() const = 0;
};

// This agent is not the one that reports the source on this poll.
class NotClusterLeaderError : public Error {
 public:
  NotClusterLeaderError() : Error("not cluster leader, skipping cluster ingestion") {}
};

}  // namespace sentrel::inventory::onprem
