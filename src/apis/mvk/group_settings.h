// The distributed-group settings of an MVK group (the spec's
// `mvk`): the group's place in the group tree, how nodes and groups join
// and find their peers, the application database and owner, routing and
// connection-manager settings and the SQL mutations applied to the nodes;
// and the deprecated proxy deployment settings (`mvkProxy`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/postgres/references.h"
#include "base/json_codec.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::mvk {

// `SQLMutationType` texts this system writes.
inline constexpr std::string_view kSQLMutationAlways = "always";
// Case counts here: FilterByType selects on the exact text, so a mutation typed "writeleader" is
// not found with this constant.
inline constexpr std::string_view kSQLMutationWriteLeader = "writeLeader";

// The name is written even when empty and the flag is left out when false, so a default record
// becomes {"name":""}. After decoding, an explicit "create": false and a missing key look the
// same.
struct ParentGroupConfiguration {
  std::string name;
  bool create = false;

  bool operator==(const ParentGroupConfiguration&) const = default;
  // The table has to stand below the members: the initialiser of a static data member sees just
  // what the class has declared so far. A new member needs a row here too; without one, equality
  // would still compare it while the JSON would silently lose it.
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ParentGroupConfiguration::name},
      json::Field{"create", &ParentGroupConfiguration::create, json::kOmitEmpty},
  };
};

// One connection's parameters, keyword to value.
using ConnectionString = std::map<std::string, std::string>;

// A zero is left out of the JSON but still reaches the command line. With delay 5, retries 3 and
// timeout 0 the record is written as {"delay":5,"retries":3}, while BuildArguments gives
// "--timeout", "0", "--retries", "3", "--delay", "5".
struct DiscoveryJobConfig {
  int64_t delay = 0;
  int64_t retries = 0;
  int64_t timeout = 0;

  bool operator==(const DiscoveryJobConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"delay", &DiscoveryJobConfig::delay, json::kOmitEmpty},
      json::Field{"retries", &DiscoveryJobConfig::retries, json::kOmitEmpty},
      json::Field{"timeout", &DiscoveryJobConfig::timeout, json::kOmitEmpty},
  };
};

// "--timeout", "--retries" and "--delay", each followed by its value in
// decimal (0 included).
std::vector<std::string> BuildArguments(const DiscoveryJobConfig& job);

// Used by both spec and status: MvkConfiguration nests it under `nodeGroupSettings`, and
// MVKNodeGroupEntry in group_status.h inlines it beside its own keys. A row added here appears in
// both places, so its key must not be "name", "uuid", "enableRouting" or "enableRaft".
struct MVKNodeGroupSettings {
  // Zero stands for "not set" in these numbers: it is left out when written, so a 0 given
  // explicitly does not survive a round trip as a key.
  int64_t route_writer_max_lag = 0;
  int64_t route_reader_max_lag = 0;
  bool route_writer_wait_flush = false;
  int64_t conn_mgr_read_write_max_client_conn = 0;
  int64_t conn_mgr_read_write_max_server_conn = 0;
  int64_t conn_mgr_read_only_max_client_conn = 0;
  int64_t conn_mgr_read_only_max_server_conn = 0;
  int64_t conn_mgr_read_write_consensus_timeout = 0;
  int64_t conn_mgr_read_only_consensus_timeout = 0;

  bool operator==(const MVKNodeGroupSettings&) const = default;
  using S = MVKNodeGroupSettings;
  static constexpr auto kFields = json::Fields{
      json::Field{"routeWriterMaxLag", &S::route_writer_max_lag, json::kOmitEmpty},
      json::Field{"routeReaderMaxLag", &S::route_reader_max_lag, json::kOmitEmpty},
      json::Field{"routeWriterWaitFlush", &S::route_writer_wait_flush, json::kOmitEmpty},
      json::Field{"connMgrReadWriteMaxClientConn", &S::conn_mgr_read_write_max_client_conn,
                  json::kOmitEmpty},
      json::Field{"connMgrReadWriteMaxServerConn", &S::conn_mgr_read_write_max_server_conn,
                  json::kOmitEmpty},
      json::Field{"connMgrReadOnlyMaxClientConn", &S::conn_mgr_read_only_max_client_conn,
                  json::kOmitEmpty},
      json::Field{"connMgrReadOnlyMaxServerConn", &S::conn_mgr_read_only_max_server_conn,
                  json::kOmitEmpty},
      json::Field{"connMgrReadWriteConsensusTimeout", &S::conn_mgr_read_write_consensus_timeout,
                  json::kOmitEmpty},
      json::Field{"connMgrReadOnlyConsensusTimeout", &S::conn_mgr_read_only_consensus_timeout,
                  json::kOmitEmpty},
  };
};

// Deprecated connection-manager settings.
struct MVKProxySettings {
  // The order of the names is kept and counts in equality: the same groups listed in another order
  // make the settings differ.
  std::vector<std::string> fallback_groups;
  int64_t max_client_conn = 0;
  int64_t max_server_conn = 0;
  int64_t server_conn_timeout = 0;
  int64_t server_conn_keepalive = 0;
  int64_t fallback_group_timeout = 0;
  int64_t consensus_grace_period = 0;
  bool enable_read_node_routing = false;

  bool operator==(const MVKProxySettings&) const = default;
  using S = MVKProxySettings;
  static constexpr auto kFields = json::Fields{
      json::Field{"fallbackGroups", &S::fallback_groups, json::kOmitEmpty},
      json::Field{"maxClientConn", &S::max_client_conn, json::kOmitEmpty},
      json::Field{"maxServerConn", &S::max_server_conn, json::kOmitEmpty},
      json::Field{"serverConnTimeout", &S::server_conn_timeout, json::kOmitEmpty},
      json::Field{"serverConnKeepalive", &S::server_conn_keepalive, json::kOmitEmpty},
      json::Field{"fallbackGroupTimeout", &S::fallback_group_timeout, json::kOmitEmpty},
      json::Field{"consensusGracePeriod", &S::consensus_grace_period, json::kOmitEmpty},
      json::Field{"enableReadNodeRouting", &S::enable_read_node_routing, json::kOmitEmpty},
  };
};

// Deprecated proxy deployment settings (`mvkProxy`); the Kubernetes
// affinity, toleration and resource records stay raw JSON.
struct MVKProxyConfiguration {
  std::string image_name;
  std::string log_level;
  std::string log_encoder;
  // Held as a JSON value, so keys inside it that this system does not declare are kept, whereas a
  // typed record would drop them on decoding.
  json::Json proxy_affinity;
  std::map<std::string, std::string> proxy_node_selector;
  std::vector<json::Json> proxy_tolerations;
  json::Json proxy_resources;

  bool operator==(const MVKProxyConfiguration&) const = default;
  using C = MVKProxyConfiguration;
  static constexpr auto kFields = json::Fields{
      json::Field{"imageName", &C::image_name, json::kOmitEmpty},
      json::Field{"logLevel", &C::log_level, json::kOmitEmpty},
      json::Field{"logEncoder", &C::log_encoder, json::kOmitEmpty},
      json::Field{"proxyAffinity", &C::proxy_affinity, json::kOmitEmpty},
      json::Field{"proxyNodeSelector", &C::proxy_node_selector, json::kOmitEmpty},
      json::Field{"proxyTolerations", &C::proxy_tolerations, json::kOmitEmpty},
      json::Field{"proxyResources", &C::proxy_resources, json::kOmitEmpty},
  };
};

// FilterByType puts a mutation in one group by its text alone. For types "always", "writeLeader",
// "" and "always", asking for "always" gives the first and fourth, and asking for "" gives the
// third; a mutation without a type is not treated as "always".
struct SQLMutation {
  // Both written as null when absent.
  std::optional<std::vector<std::string>> is_applied;
  // Test for a value before reading the list. An absent list and an empty one are different
  // states, null against [] in the JSON, and they compare unequal.
  std::optional<std::vector<std::string>> exec;
  // The `SQLMutationType` text.
  std::string type;

  bool operator==(const SQLMutation&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"isApplied", &SQLMutation::is_applied},
      json::Field{"exec", &SQLMutation::exec},
      json::Field{"type", &SQLMutation::type, json::kOmitEmpty},
  };
};

using SQLMutations = std::vector<SQLMutation>;

// Copies of the mutations whose type is exactly `type`, in their order; the
// empty text selects those without a type.
SQLMutations FilterByType(const SQLMutations& mutations, std::string_view type);

// The three nested records without the omit flag are written even when nothing is set, so a
// default value becomes {"parentGroup":{"name":""},"discoveryJob":{},"nodeGroupSettings":{}}. The
// remaining keys appear once they hold something.
struct MvkConfiguration {
  ParentGroupConfiguration parent_group;
  // The `JoinMethod` text.
  std::string group_join_method;
  // One map per connection. A map keeps a single value per keyword and iterates in keyword order,
  // so the order in which the keywords were given is lost; the order of the connections themselves
  // is kept.
  std::vector<ConnectionString> discovery;
  DiscoveryJobConfig discovery_job;
  std::string database_name;
  std::string owner_name;
  // Absent and present-but-empty are distinct: a reference with an empty name is still a value, so
  // test the name as well as the optional before looking up a secret.
  std::optional<postgres::LocalObjectReference> owner_credentials_secret;
  std::optional<MVKProxySettings> proxy_settings;
  MVKNodeGroupSettings node_group_settings;
  bool global_routing = false;
  SQLMutations mutations;

  bool operator==(const MvkConfiguration&) const = default;
  using C = MvkConfiguration;
  static constexpr auto kFields = json::Fields{
      json::Field{"parentGroup", &C::parent_group},
      json::Field{"groupJoinMethod", &C::group_join_method, json::kOmitEmpty},
      json::Field{"discovery", &C::discovery, json::kOmitEmpty},
      json::Field{"discoveryJob", &C::discovery_job},
      json::Field{"databaseName", &C::database_name, json::kOmitEmpty},
      json::Field{"ownerName", &C::owner_name, json::kOmitEmpty},
      json::Field{"ownerCredentialsSecret", &C::owner_credentials_secret, json::kOmitEmpty},
      json::Field{"proxySettings", &C::proxy_settings, json::kOmitEmpty},
      json::Field{"nodeGroupSettings", &C::node_group_settings},
      json::Field{"globalRouting", &C::global_routing, json::kOmitEmpty},
      json::Field{"mutations", &C::mutations, json::kOmitEmpty},
  };
};

// The matching definitions are in codecs.cc. A kind declared here needs its line there too, or
// callers of its codec fail to link.
SENTREL_DECLARE_KIND_CODEC(MvkConfiguration);
SENTREL_DECLARE_KIND_CODEC(MVKProxyConfiguration);

}  // namespace sentrel::apis::mvk
