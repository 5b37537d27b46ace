// Postgres configuration records of a Cluster: parameters, host-based
// authentication and ident lines, synchronous replication, LDAP, extensions
// mounted from images and the settings of the QUON server edition. Plain
// values; the `parameters` map is what the operator writes into the server's
// configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apis/postgres/references.h"
#include "base/json_codec.h"

namespace sentrel::apis::postgres {

// Default `dataDurability` of synchronous replication.
inline constexpr const char* kDataDurabilityRequired = "required";

// Method, number and failoverQuorum have no kOmitEmpty, so they are written even when empty, 0 or
// false. The section as a whole is optional in PostgresConfiguration and disappears when absent.
struct SynchronousReplicaConfiguration {
  // Kept as plain text, so a method this code does not know survives decoding and encoding.
  std::string method;
  int64_t number = 0;
  // Optional, so that an explicit 0 stays apart from no value; a plain integer would merge the
  // two.
  std::optional<int64_t> max_standby_names_from_cluster;
  // Order is kept and counts in comparison: lists holding a, b and b, a are unequal.
  std::vector<std::string> standby_names_pre;
  std::vector<std::string> standby_names_post;
  // An absent key stays an empty string here; kDataDurabilityRequired is not filled in by this
  // struct.
  std::string data_durability;
  bool failover_quorum = false;

  bool operator==(const SynchronousReplicaConfiguration&) const = default;
  // The defaulted comparison picks up a new member by itself, but this table does not: a member
  // missing here would affect equality and still never be read from or written to JSON.
  static constexpr auto kFields = json::Fields{
      json::Field{"method", &SynchronousReplicaConfiguration::method},
      json::Field{"number", &SynchronousReplicaConfiguration::number},
      json::Field{"maxStandbyNamesFromCluster",
                  &SynchronousReplicaConfiguration::max_standby_names_from_cluster,
                  json::kOmitEmpty},
      json::Field{"standbyNamesPre", &SynchronousReplicaConfiguration::standby_names_pre,
                  json::kOmitEmpty},
      json::Field{"standbyNamesPost", &SynchronousReplicaConfiguration::standby_names_post,
                  json::kOmitEmpty},
      json::Field{"dataDurability", &SynchronousReplicaConfiguration::data_durability,
                  json::kOmitEmpty},
      json::Field{"failoverQuorum", &SynchronousReplicaConfiguration::failover_quorum},
  };
};

// The label list and the switch are independent: labels may be present while `enabled` is false,
// so readers must check the switch and not just the list.
struct SyncReplicaElectionConstraints {
  std::vector<std::string> node_labels_anti_affinity;
  bool enabled = false;

  bool operator==(const SyncReplicaElectionConstraints&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"nodeLabelsAntiAffinity",
                  &SyncReplicaElectionConstraints::node_labels_anti_affinity, json::kOmitEmpty},
      json::Field{"enabled", &SyncReplicaElectionConstraints::enabled},
  };
};

// In PostgreSQL's simple bind mode the server binds as prefix, user name and suffix joined. With
// prefix "cn=" and suffix ",dc=example", user "app" binds as "cn=app,dc=example".
struct LDAPBindAsAuth {
  std::string prefix;
  std::string suffix;

  bool operator==(const LDAPBindAsAuth&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"prefix", &LDAPBindAsAuth::prefix, json::kOmitEmpty},
      json::Field{"suffix", &LDAPBindAsAuth::suffix, json::kOmitEmpty},
  };
};

// In PostgreSQL's search and bind mode the server first looks up the user's entry, using bind_dn
// and its password if given, and then binds again as the entry it found.
struct LDAPBindSearchAuth {
  std::string base_dn;
  std::string bind_dn;
  // A reference to the password, not its value; whoever writes the server's configuration has to
  // resolve it first.
  std::optional<CoreSecretKeySelector> bind_password;
  std::string search_attribute;
  std::string search_filter;

  bool operator==(const LDAPBindSearchAuth&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"baseDN", &LDAPBindSearchAuth::base_dn, json::kOmitEmpty},
      json::Field{"bindDN", &LDAPBindSearchAuth::bind_dn, json::kOmitEmpty},
      json::Field{"bindPassword", &LDAPBindSearchAuth::bind_password, json::kOmitEmpty},
      json::Field{"searchAttribute", &LDAPBindSearchAuth::search_attribute, json::kOmitEmpty},
      json::Field{"searchFilter", &LDAPBindSearchAuth::search_filter, json::kOmitEmpty},
  };
};

// The two bind modes are separate optionals, so code reading this must be ready for neither or
// both to be set.
struct LDAPConfig {
  std::string server;
  // Not an optional, so an absent port and an explicit 0 look the same after decoding.
  int64_t port = 0;
  std::string scheme;
  std::optional<LDAPBindAsAuth> bind_as_auth;
  std::optional<LDAPBindSearchAuth> bind_search_auth;
  bool tls = false;

  bool operator==(const LDAPConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"server", &LDAPConfig::server, json::kOmitEmpty},
      json::Field{"port", &LDAPConfig::port, json::kOmitEmpty},
      json::Field{"scheme", &LDAPConfig::scheme, json::kOmitEmpty},
      json::Field{"bindAsAuth", &LDAPConfig::bind_as_auth, json::kOmitEmpty},
      json::Field{"bindSearchAuth", &LDAPConfig::bind_search_auth, json::kOmitEmpty},
      json::Field{"tls", &LDAPConfig::tls, json::kOmitEmpty},
  };
};

// Transparent data encryption of the QUON server edition.
struct TDEConfiguration {
  // Independent of the selectors below: they can be set while this is false, and all of them can
  // be absent while it is true.
  bool enabled = false;
  std::optional<CoreSecretKeySelector> secret_key_ref;
  // The commands are selectors like the key, so their text is not found in this struct.
  std::optional<CoreSecretKeySelector> wrap_command;
  std::optional<CoreSecretKeySelector> unwrap_command;
  std::optional<CoreSecretKeySelector> passphrase_command;

  bool operator==(const TDEConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &TDEConfiguration::enabled, json::kOmitEmpty},
      json::Field{"secretKeyRef", &TDEConfiguration::secret_key_ref, json::kOmitEmpty},
      json::Field{"wrapCommand", &TDEConfiguration::wrap_command, json::kOmitEmpty},
      json::Field{"unwrapCommand", &TDEConfiguration::unwrap_command, json::kOmitEmpty},
      json::Field{"passphraseCommand", &TDEConfiguration::passphrase_command, json::kOmitEmpty},
  };
};

struct QUONConfiguration {
  bool audit = false;
  // An absent section and a present one with default values compare unequal, although both leave
  // encryption disabled.
  std::optional<TDEConfiguration> tde;

  bool operator==(const QUONConfiguration&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"audit", &QUONConfiguration::audit, json::kOmitEmpty},
      json::Field{"tde", &QUONConfiguration::tde, json::kOmitEmpty},
  };
};

// An extension whose files come from an image mounted as a volume.
struct ExtensionConfiguration {
  std::string name;
  // The Kubernetes ImageVolumeSource, carried as the server sent it.
  json::Json image = json::Json::object();
  // The first two lists share their names with PostgreSQL settings, the third with the loader's
  // LD_LIBRARY_PATH variable. They are kept apart because each feeds a different search.
  std::vector<std::string> extension_control_path;
  std::vector<std::string> dynamic_library_path;
  std::vector<std::string> ld_library_path;

  bool operator==(const ExtensionConfiguration&) const = default;
  // Name and image are written even when empty. As image starts as an empty object and not as
  // null, a default value gives {"name":"","image":{}}.
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &ExtensionConfiguration::name},
      json::Field{"image", &ExtensionConfiguration::image},
      json::Field{"extension_control_path", &ExtensionConfiguration::extension_control_path,
                  json::kOmitEmpty},
      json::Field{"dynamic_library_path", &ExtensionConfiguration::dynamic_library_path,
                  json::kOmitEmpty},
      json::Field{"ld_library_path", &ExtensionConfiguration::ld_library_path, json::kOmitEmpty},
  };
};

// Gathers the records above into the Postgres section of a cluster. Optional members tell an
// absent section from a default one; the plain members cannot.
struct PostgresConfiguration {
  // Values are text even for numeric settings. The map holds each name once and iterates by name,
  // so the order in which parameters were added does not show.
  std::map<std::string, std::string> parameters;
  std::optional<SynchronousReplicaConfiguration> synchronous;
  // PostgreSQL applies the first host-based authentication line that matches a connection, so the
  // order of these lines must be preserved.
  std::vector<std::string> pg_hba;
  std::vector<std::string> pg_ident;
  std::optional<QUONConfiguration> quon;
  // Neither optional nor marked kOmitEmpty, so even a default configuration writes
  // "syncReplicaElectionConstraint":{"enabled":false}.
  SyncReplicaElectionConstraints sync_replica_election_constraint;
  // Held apart from `parameters`; nothing here joins the two.
  std::vector<std::string> shared_preload_libraries;
  std::optional<LDAPConfig> ldap;
  // Absent and 0 cannot be told apart after decoding.
  int32_t promotion_timeout = 0;
  bool enable_alter_system = false;
  // A list and not a map, so order is kept and nothing here rejects two entries with the same
  // name.
  std::vector<ExtensionConfiguration> extensions;

  bool operator==(const PostgresConfiguration&) const = default;
  // The keys mix snake case and camel case and are the names used in the JSON. A C++ member can be
  // renamed freely, but changing a string here would stop existing objects from being read
  // correctly.
  static constexpr auto kFields = json::Fields{
      json::Field{"parameters", &PostgresConfiguration::parameters, json::kOmitEmpty},
      json::Field{"synchronous", &PostgresConfiguration::synchronous, json::kOmitEmpty},
      json::Field{"pg_hba", &PostgresConfiguration::pg_hba, json::kOmitEmpty},
      json::Field{"pg_ident", &PostgresConfiguration::pg_ident, json::kOmitEmpty},
      json::Field{"quon", &PostgresConfiguration::quon, json::kOmitEmpty},
      json::Field{"syncReplicaElectionConstraint",
                  &PostgresConfiguration::sync_replica_election_constraint},
      json::Field{"shared_preload_libraries", &PostgresConfiguration::shared_preload_libraries,
                  json::kOmitEmpty},
      json::Field{"ldap", &PostgresConfiguration::ldap, json::kOmitEmpty},
      json::Field{"promotionTimeout", &PostgresConfiguration::promotion_timeout, json::kOmitEmpty},
      json::Field{"enableAlterSystem", &PostgresConfiguration::enable_alter_system,
                  json::kOmitEmpty},
      json::Field{"extensions", &PostgresConfiguration::extensions, json::kOmitEmpty},
  };
};

}  // namespace sentrel::apis::postgres
