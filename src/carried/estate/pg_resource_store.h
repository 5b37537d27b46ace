// The live operator objects and status of one Postgres resource, as estate
// ingestion holds them, for the code that reads what the operator actually
// runs (the cluster spec builders). A contract only: the
// ingestion process that keeps such stores implements it.
//
// The operations the builders use. Failures are exceptions derived from
// sentrel::Error. `TQSCluster` and `MVKGroup` hand out the store's own
// object, valid while the store holds it, so that a reader made over it
// refers to the live spec.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apis/agent/cluster_resource.h"
#include "apis/core/service.h"
#include "apis/mvk/group.h"
#include "apis/mvk/group_status.h"
#include "apis/postgres/backup.h"
#include "apis/postgres/cluster.h"
#include "apis/postgres/cluster_status.h"

namespace sentrel::estate {

class PGResourceStore {
 public:
  virtual ~PGResourceStore() = default;

  // The operator's Backup objects of the resource.
  virtual std::vector<apis::postgres::Backup> Backups() = 0;
  // The live operator cluster; throws when the store cannot give it.
  virtual apis::postgres::Cluster& TQSCluster() = 0;
  // The operator cluster's status; nullopt when there is none.
  virtual std::optional<apis::postgres::ClusterStatus> TQSStatus() = 0;
  // The end points the resource offers.
  virtual std::vector<apis::agent::Connection> Connections() = 0;
  // Whether the resource currently holds the primary.
  virtual bool IsPrimaryPG() = 0;
  virtual std::string LocationID() = 0;
  // The live MVK group; throws when the store cannot give it.
  virtual apis::mvk::MVKGroup& MVKGroup() = 0;
  // The MVK group's status; nullopt when there is none.
  virtual std::optional<apis::mvk::MVKGroupStatus> MVKStatus() = 0;
  // The name of the Postgres resource, for messages.
  virtual std::string PGName() = 0;
  // The live Service of `key` ("<namespace or cluster id>/<service name>");
  // nullopt when there is none.
  virtual std::optional<apis::core::Service> Service(const std::string& key) = 0;
};

}  // namespace sentrel::estate
