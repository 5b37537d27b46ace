// The status view of one Postgres resource of a platform cluster, the same
// for every cluster architecture, read from the agent's `RemotePG` mirror of
// the resource: an operator cluster's status (`TQSStatusView`), a
// distributed group's (`MVKStatusView`), or neither
// (`UnimplementedStatusView`).
//
// `PGStatuses` lists the `RemotePG` objects labelled with a cluster
// wrapper's name (in every namespace; of two with one name the later listed
// wins) and returns one view per object name, leaving out objects without a
// location (so every object without either status). Each view owns a copy
// of its object and only reads it; the operations never fail, a missing
// field giving an empty text, an empty list or none.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/agent/cluster_resource.h"
#include "base/context.h"
#include "platform/kube/client.h"

namespace sentrel::inventory {

class ArchStatusAPI {
 public:
  virtual ~ArchStatusAPI() = default;
  // The cluster whose backups stand for this resource.
  virtual std::string BackupClusterID() const = 0;
  // The operator cluster's status, or null.
  virtual const apis::postgres::ClusterStatus* TQSStatus() const = 0;
  // "Healthy", "Upgrading", "Failed", "Pending", or empty.
  virtual std::string ClusterState() const = 0;
  virtual std::vector<platform::kube::meta::Condition> Conditions() const = 0;
  virtual std::vector<apis::agent::Connection> Connections() const = 0;
  virtual std::optional<platform::kube::meta::Time> DeployCompletedTimestamp() const = 0;
  // The earliest point the resource can be restored to, or empty.
  virtual std::string FirstRecoverabilityPoint() const = 0;
  virtual bool IsPrimaryPG() const = 0;
  virtual std::string LocationID() const = 0;
  // The distributed group's status, or null.
  virtual const apis::mvk::MVKGroupStatus* MVKStatus() const = 0;
  virtual std::string PGName() const = 0;
};

// What every architecture answers alike, and the object-store lookup.
class CommonStatusView : public ArchStatusAPI {
 public:
  explicit CommonStatusView(apis::agent::RemotePG remote_pg) : remote_pg_(std::move(remote_pg)) {}
  // The views of the architectures refer into their own copy.
  CommonStatusView(const CommonStatusView&) = delete;
  CommonStatusView& operator=(const CommonStatusView&) = delete;

  std::vector<platform::kube::meta::Condition> Conditions() const override;
  std::vector<apis::agent::Connection> Connections() const override;
  std::optional<platform::kube::meta::Time> DeployCompletedTimestamp() const override;
  std::string LocationID() const override;
  std::string PGName() const override;

 protected:
  // The first recoverability point of `resource_id` in the object stores'
  // recovery windows (RFC 3339), or empty.
  std::string FirstRecoverabilityPointFromObjectStore(const std::string& resource_id) const;

  const apis::agent::RemotePG remote_pg_;
};

class TQSStatusView : public CommonStatusView {
 public:
  explicit TQSStatusView(apis::agent::RemotePG remote_pg);

  std::string BackupClusterID() const override { return cluster_id_; }
  const apis::postgres::ClusterStatus* TQSStatus() const override { return &cluster_status_; }
  std::string ClusterState() const override;
  std::string FirstRecoverabilityPoint() const override;
  bool IsPrimaryPG() const override;
  const apis::mvk::MVKGroupStatus* MVKStatus() const override { return nullptr; }

 private:
  const std::string cluster_id_;
  const apis::postgres::ClusterStatus& cluster_status_;
};

class MVKStatusView : public CommonStatusView {
 public:
  explicit MVKStatusView(apis::agent::RemotePG remote_pg);

  // The group's first operator cluster, shortest name first ("grp-2" before
  // "grp-10"); "<group>-1" when the status lists none.
  std::string BackupClusterID() const override;
  const apis::postgres::ClusterStatus* TQSStatus() const override { return nullptr; }
  std::string ClusterState() const override;
  std::string FirstRecoverabilityPoint() const override;
  bool IsPrimaryPG() const override { return false; }
  const apis::mvk::MVKGroupStatus* MVKStatus() const override { return &group_status_; }

 private:
  const std::string group_id_;
  const apis::mvk::MVKGroupStatus& group_status_;
};

class UnimplementedStatusView : public ArchStatusAPI {
 public:
  std::string BackupClusterID() const override { return ""; }
  const apis::postgres::ClusterStatus* TQSStatus() const override { return nullptr; }
  std::string ClusterState() const override { return ""; }
  std::vector<platform::kube::meta::Condition> Conditions() const override { return {}; }
  std::vector<apis::agent::Connection> Connections() const override { return {}; }
  std::optional<platform::kube::meta::Time> DeployCompletedTimestamp() const override {
    return std::nullopt;
  }
  std::string FirstRecoverabilityPoint() const override { return ""; }
  bool IsPrimaryPG() const override { return false; }
  std::string LocationID() const override { return ""; }
  const apis::mvk::MVKGroupStatus* MVKStatus() const override { return nullptr; }
  std::string PGName() const override { return ""; }

  // Not offered for a resource of no known architecture: each throws.
  void Services() const;
  void Service(const platform::kube::ObjectKey& key) const;
  void Secrets() const;
  void Secret(const platform::kube::ObjectKey& key) const;
};

using StatusViews = std::map<std::string, std::unique_ptr<const ArchStatusAPI>>;

// The view of one mirror by the status it carries (the operator cluster's
// when it carries both).
std::unique_ptr<const ArchStatusAPI> StatusViewOf(apis::agent::RemotePG remote_pg);

// The views of the wrapper's Postgres resources by `RemotePG` name, listed
// through `reader` (the manager's cached client). Throws when the listing
// fails (logged "unable to list RemotePGs for cluster" and "unable to get
// RemotePGs for cluster") or an object does not decode.
StatusViews PGStatuses(const Context& ctx, platform::kube::Reader& reader,
                       const std::string& wrapper_name);

}  // namespace sentrel::inventory
