// The two operator-cluster architectures: `PsrAPI` ("psr": a primary with
// streaming replicas) and `AnalyticsAPI` ("analytics": a cluster with the
// analytics accelerator). Both take every read and every shared builder
// from TqsAPI and add what differs by architecture: the GUC catalogue's
// subtype, the backup plug-ins, the Postgres configuration, the database
// bootstrap with its post-initialisation SQL, and the managed
// administrative role.
//
// Like every view they write into the definition they were made over
// and keep nothing between calls (the recovery plug-in name of TqsAPI
// lives as long as the value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "carried/archapi/tqs_reader.h"

namespace sentrel::archapi::pgspec {

// The administrative role both architectures manage.
inline constexpr std::string_view kManagedAdminRole = "vtl_admin";

// The post-initialisation SQL the operator runs after initdb, in order.
const std::vector<std::string>& PsrPostInitSQL();
const std::vector<std::string>& PsrPostInitTemplateSQL();
const std::vector<std::string>& PsrPostInitApplicationSQL();
const std::vector<std::string>& AnalyticsPostInitSQL();
const std::vector<std::string>& AnalyticsPostInitTemplateSQL();

// The preload libraries each architecture starts from.
const std::vector<std::string>& PsrSharedPreloadLibraries();
const std::vector<std::string>& AnalyticsSharedPreloadLibraries();

// What the two architectures share beyond TqsAPI.
class TqsClusterArchAPI : public TqsAPI {
 public:
  using TqsAPI::TqsAPI;

  // The object-store plug-in, and the drenn plug-in for a resource with a
  // drenn configuration, each appended unless an entry of its name is there.
  void EnrichPlugins(const apis::agent::PGResource* pg_resource) override;

 protected:
  // The managed administrative role alone, and the identity map lines of
  // the agent's roles.
  void SetClusterManagedRole(bool grant_superuser);
};

class PsrAPI final : public TqsClusterArchAPI {
 public:
  PsrAPI(std::string cluster_id, std::string location_id, apis::postgres::ClusterSpec* spec,
         apis::agent::NetworkConfiguration networking, uint32_t pg_major_version);

  std::string GucSubType() const override { return ""; }
  // Throws Error "could not evaluate GUCs: <cause>" when the evaluation
  // fails; the definition is then as before.
  void EnrichPostgresConfiguration(
      const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
      const link::capabilities::PGLocationData* pg_location_data,
      const link::capabilities::PGLocationData* upgrade_source_data) override;
  void EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) override;
  // A replica cluster manages no roles (its primary's are replicated).
  void EnrichClusterManagedRole(bool grant_superuser) override;
};

class AnalyticsAPI final : public TqsClusterArchAPI {
 public:
  AnalyticsAPI(std::string cluster_id, std::string location_id, apis::postgres::ClusterSpec* spec,
               apis::agent::NetworkConfiguration networking, uint32_t pg_major_version);

  std::string GucSubType() const override { return "analytics"; }
  // Copies the analytics engine's settings into the resource's unevaluated
  // GUC parameters first (they stay there when the evaluation fails, whose
  // error is thrown unchanged).
  void EnrichPostgresConfiguration(
      const Context& ctx, apis::agent::PGResource* pg_resource, gucs::API& gucs_api,
      const link::capabilities::PGLocationData* pg_location_data,
      const link::capabilities::PGLocationData* upgrade_source_data) override;
  void EnrichDBBootstrap(const apis::agent::PGResource* pg_resource) override;
  void EnrichClusterManagedRole(bool grant_superuser) override;
};

}  // namespace sentrel::archapi::pgspec
