// The RDS operations the agent uses: the listings of database instances and
// database clusters (query protocol, version 2014-10-31), each followed
// through its `Marker` to the last page. A listing that goes on for more
// than `max_pages` pages, or hands back a marker it gave before, fails
// instead of looping.
//
// Optional members keep their presence as the service wrote it: an absent
// member is nullopt, an empty one "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/aws/session.h"

namespace sentrel::platform::aws {

struct RdsTag {
  std::optional<std::string> key;
  std::optional<std::string> value;
};

struct RdsEndpoint {
  std::optional<std::string> address;
  std::optional<std::string> hosted_zone_id;
  std::optional<int64_t> port;
};

struct DBInstance {
  std::string identifier;
  std::string arn;
  std::string status;
  int64_t allocated_storage = 0;
  std::string engine;
  std::string engine_version;
  std::optional<RdsEndpoint> endpoint;
  std::optional<std::string> availability_zone;
  std::optional<std::string> secondary_availability_zone;
  std::string instance_class;
  std::string db_name;
  std::string master_username;
  std::vector<RdsTag> tags;
};

struct DBCluster {
  std::string identifier;
  std::string arn;
  std::string status;
  int64_t allocated_storage = 0;
  std::string engine;
  std::string engine_version;
  std::string endpoint;
  std::vector<std::string> availability_zones;
  std::string instance_class;
  std::vector<RdsTag> tags;
};

class RdsClient {
 public:
  static constexpr int kDefaultMaxPages = 1000;

  // The session's region is the client's.
  explicit RdsClient(Session session, int max_pages = kDefaultMaxPages)
      : session_(std::move(session)), max_pages_(max_pages) {}

  std::vector<DBInstance> DescribeDBInstances(const Context& ctx) const;
  std::vector<DBCluster> DescribeDBClusters(const Context& ctx) const;

  const Session& session() const { return session_; }

 private:
  Session session_;
  int max_pages_;
};

}  // namespace sentrel::platform::aws
