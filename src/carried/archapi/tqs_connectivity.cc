// How an operator cluster meets its clients and the other Postgres
// resources of its platform cluster: the server certificate's name, the
// read-write and read-only external services, and the external clusters
// that replication and recovery read from.
#include <fmt/format.h>

#include <algorithm>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "base/error.h"
#include "carried/archapi/service_template.h"
#include "carried/archapi/tqs_reader.h"
#include "carried/estate/pg_resource_store.h"
#include "config/domains.h"
#include "kvo-api-sentrel-stream/stream.pb.h"
#include "log/log.h"

namespace sentrel::archapi::pgspec {

namespace postgres = apis::postgres;

namespace {

// Written into the service spec's free-form JSON under "sessionAffinity". Kubernetes then sends
// connections from one client IP to the same pod.
inline constexpr const char* kTqsSessionAffinity = "ClientIP";
// Used only for external clusters in this location. For those elsewhere, the port comes from their
// reported connection.
inline constexpr const char* kTqsExternalPort = "5432";

// Gives null when no status store is registered for the id, a normal case that callers handle by
// skipping what they would have read. The pointer is borrowed from the map's owner.
estate::PGResourceStore* TqsConnStoreOf(const PGStatusStores& stores, const std::string& id) {
  auto it = stores.find(id);
  return it != stores.end() ? it->second : nullptr;
}

// Connections of another type, such as "unknown", must lend their host neither to the certificate
// nor to an external cluster.
bool TqsCountedConnection(const apis::agent::Connection& c) {
  return c.type == apis::agent::kConnectionReadWrite || c.type == apis::agent::kConnectionReadOnly;
}

void TqsSetManagedByLabel(const ::sentrel_stream::v1::ProvisioningCapability* provisioning,
                          std::map<std::string, std::string>& labels) {
  // A location without a managed-by label adds none.
  if (provisioning == nullptr || !provisioning->has_managed_by_label() ||
      provisioning->managed_by_label().key().empty()) {
    // A label already present under that key is left as it was.
    return;
  }
  labels[provisioning->managed_by_label().key()] = provisioning->managed_by_label().value();
}

// Creates the managed section and its services list on demand, so the caller can append without
// checking. The reference points into the spec and lasts only while those optionals are not reset.
postgres::ManagedServices& TqsAdditionalServices(postgres::ClusterSpec& spec) {
  if (!spec.managed) spec.managed.emplace();
  if (!spec.managed->services) spec.managed->services.emplace();
  return *spec.managed->services;
}

// Selector type and name together identify an entry, which is what lets repeated enrichment update
// one entry instead of appending another. The pointer goes into the vector, so a later append to
// services.additional may leave it dangling.
postgres::ManagedService* TqsFindManagedService(postgres::ManagedServices& services,
                                                std::string_view selector_type,
                                                std::string_view name) {
  for (postgres::ManagedService& s : services.additional) {
    if (s.selector_type == selector_type && s.service_template.metadata.name == name) return &s;
  }
  return nullptr;
}

postgres::CoreSecretKeySelector TqsSecretKey(std::string name, std::string key) {
  return {.name = std::move(name), .key = std::move(key)};
}

// Names the backup store object and the server whose files are read from it. It is never the WAL
// archiver here, because an external cluster is a source to read from. For id "pg-a" the callers'
// loop passes "pg-a-backup" and "pg-a".
postgres::PluginConfiguration TqsObjectStorePlugin(const std::string& object_name,
                                                   const std::string& server_name) {
  return {.name = std::string(kObjectStorePluginName),
          .enabled = true,
          .is_wal_archiver = false,
          .parameters = {{"quillanObjectName", object_name}, {"serverName", server_name}}};
}

// Takes the id of the cluster being restored, not that of its source: "pg-a" refers to
// "pg-a-drenn-restore-config".
postgres::PluginConfiguration TqsDrennRestorePlugin(const std::string& cluster_id) {
  return {.name = std::string(config::kBackupPluginGroup),
          .enabled = true,
          .is_wal_archiver = false,
          .parameters = {{"pluginConfigurationRef", cluster_id + "-drenn-restore-config"}}};
}

}  // namespace

// Works in three steps: certificate name, read-write service, then read-only service. It edits the
// spec in place and can be run again on the same spec, since services are looked up before being
// added. An error stops it midway, and changes made up to then remain. The certificate
// configuration argument is unnamed and has no effect.
void TqsAPI::EnrichConnectivityConfiguration(
    const std::string& wrapper_name,
    const ::sentrel_stream::v1::ProvisioningCapability* provisioning,
    const config::PGClusterCertConfiguration&, const PGResources& pg_resources,
    const PGStatusStores& pg_status_stores) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  estate::PGResourceStore* store = TqsConnStoreOf(pg_status_stores, PGID());
  if (store != nullptr) {
    // The first read-write or read-only connection with a host wins, whichever type it is. With a
    // read-write entry whose host is still empty and a read-only one at "ro.example", the name is
    // "ro.example".
    for (const apis::agent::Connection& c : store->Connections()) {
      if (c.host.empty() || !TqsCountedConnection(c)) continue;
      // The whole certificates section is replaced, so a server CA secret set earlier is dropped.
      // When no connection has a host, the section stays untouched.
      spec.certificates = postgres::CertificatesConfiguration{.server_alt_dns_names = {c.host}};
      break;
    }
  }

  // A local copy: the pointers handed on below refer to it and are used only during those calls.
  apis::agent::NetworkConfiguration networking = NetworkingConfiguration();
  try {
    // Must come before the read-only step, since it creates the services list that
    // RemoveExternalManagedService returns early without.
    EnrichExternalManagedService(wrapper_name, PGID(), store, provisioning,
                                 &networking.connection_configuration, PGMainServiceName(),
                                 postgres::kServiceSelectorRW);
  } catch (const Error&) {
    throw Wrap("failed to enrich read-write managed service");
  }

  // The cluster's own resource decides on a read-only service; without an
  // entry it has no replicas to offer one for.
  auto own = pg_resources.find(PGID());
  // Four conditions must hold: the cluster is no replica of another, a read-only connection is
  // configured, its own resource is present, and that resource has at least two instances. The
  // count comes from the resource, not from the spec. One instance gives false, three give true,
  // and three on a replica give false.
  bool offered = !ReplicationSource() && networking.read_only_connection &&
                 own != pg_resources.end() && own->second && own->second->instances >= 2;
  if (!offered) {
    RemoveExternalManagedService(provisioning, PGReadOnlyServiceName(),
                                 postgres::kServiceSelectorRO);
    return;
  }
  try {
    // Dereferencing the optional is valid here because offered already required it to be set.
    EnrichExternalManagedService(wrapper_name, PGID(), store, provisioning,
                                 &*networking.read_only_connection, PGReadOnlyServiceName(),
                                 postgres::kServiceSelectorRO);
  } catch (const Error&) {
    throw Wrap("failed to enrich read-only managed service");
  }
}

// Finds or creates the service entry, labels it, lets EnrichServiceTemplate fill in the exposure,
// then compares the result with the live service. An entry found again keeps whatever fields this
// method does not write. The cluster spec must be non-null, which the caller ensures through
// RequireClusterSpec.
void TqsAPI::EnrichExternalManagedService(
    const std::string& wrapper_id, const std::string& cluster_id, estate::PGResourceStore* store,
    const ::sentrel_stream::v1::ProvisioningCapability* provisioning,
    const apis::agent::ConnectionConfiguration* conn_config, const std::string& service_name,
    std::string_view selector_type) {
  if (conn_config == nullptr) return;
  postgres::ManagedServices& services = TqsAdditionalServices(*cluster_spec());
  postgres::ManagedService* service = TqsFindManagedService(services, selector_type, service_name);
  if (service == nullptr) {
    postgres::ManagedService& added = services.additional.emplace_back();
    added.selector_type = std::string(selector_type);
    added.service_template.metadata.name = service_name;
    // The pointer stays valid because nothing more is appended to the list within this call.
    service = &added;
  }
  std::map<std::string, std::string>& labels = service->service_template.metadata.labels;
  TqsSetManagedByLabel(provisioning, labels);
  labels[apis::agent::AgentKey("clusterresource-name")] = cluster_id;
  labels[apis::agent::AgentKey("clusterwrapper-name")] = wrapper_id;
  labels[apis::agent::AgentKey("connection-type")] = service->selector_type;
  apis::core::ServiceSpec& service_spec = service->service_template.spec;
  // Setting a member by string key needs a JSON object, so any other value gives way to an empty
  // one first. Members of an existing object are kept.
  if (!service_spec.extra.is_object()) service_spec.extra = json::Json::object();
  service_spec.extra["sessionAffinity"] = kTqsSessionAffinity;

  // Checked only after the entry, its labels and the session affinity are written, so a failure
  // here leaves them in the spec.
  if (provisioning == nullptr || !provisioning->has_networking()) {
    throw Error("provisioning capability does not contain networking information");
  }
  // The adapter wraps the entry by pointer, so what EnrichServiceTemplate sets lands in the spec
  // directly.
  TqsServiceTemplateResource resource(service);
  try {
    EnrichServiceTemplate(provisioning->networking(), *conn_config, resource);
  } catch (const Error&) {
    throw Wrap(fmt::format("failed to enrich service template for service {}", service_name));
  }
  // Without a status store there is no live service to compare with, and the update strategy is
  // left alone.
  if (store == nullptr) return;
  std::optional<apis::core::Service> live;
  try {
    // Store keys have the form "cluster/service", for example "pg-1/pg-1-rw-external".
    live = store->Service(PGID() + "/" + service_name);
  } catch (const Error&) {
    throw Wrap(fmt::format("failed to get service {} from pg status store", service_name));
  }
  // Has to follow the template enrichment, which settles the wanted type. A live "ClusterIP"
  // service against a wanted "LoadBalancer" asks for replacement; equal types or no live service
  // change nothing.
  if (live && live->spec.type != service_spec.type) {
    service->update_strategy = postgres::kServiceUpdateStrategyReplace;
  }
}

// Does not erase the entry but puts a bare one in its place, holding just selector, name,
// managed-by label and the replace strategy. Type, annotations and agent labels of an exposed
// service vanish with it. If the list exists without such an entry, the bare one is appended, so a
// cluster that never exposed the service gets it too.
void TqsAPI::RemoveExternalManagedService(
    const ::sentrel_stream::v1::ProvisioningCapability* provisioning,
    const std::string& service_name, std::string_view selector_type) {
  postgres::ClusterSpec& spec = *cluster_spec();
  if (!spec.managed || !spec.managed->services) return;
  postgres::ManagedServices& services = *spec.managed->services;
  postgres::ManagedService unexposed;
  unexposed.selector_type = std::string(selector_type);
  unexposed.update_strategy = postgres::kServiceUpdateStrategyReplace;
  unexposed.service_template.metadata.name = service_name;
  TqsSetManagedByLabel(provisioning, unexposed.service_template.metadata.labels);
  // Overwriting in place keeps the entry's position in the list and avoids a duplicate.
  if (postgres::ManagedService* s = TqsFindManagedService(services, selector_type, service_name)) {
    *s = std::move(unexposed);
  } else {
    services.additional.push_back(std::move(unexposed));
  }
}

// Builds the list of external clusters from scratch: one per resource, plus up to two for
// bootstrap sources that no resource covers. It reads the bootstrap section and the recovery
// plug-in name, so both must be set beforehand.
void TqsAPI::EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                          const PGStatusStores& pg_status_stores) {
  postgres::ClusterSpec& spec = RequireClusterSpec();
  // The builders before this one make a bootstrap section; without one
  // there is no recovery or base-backup source to list.
  const postgres::BootstrapRecovery* recovery =
      spec.bootstrap && spec.bootstrap->recovery ? &*spec.bootstrap->recovery : nullptr;
  const postgres::BootstrapPgBaseBackup* base_backup =
      spec.bootstrap && spec.bootstrap->pg_basebackup ? &*spec.bootstrap->pg_basebackup : nullptr;
  const bool drenn_recovery = recovery_plugin_name() == config::kBackupPluginGroup;

  std::vector<postgres::ExternalCluster> clusters;
  for (const auto& [key, resource] : pg_resources) {
    if (!resource) continue;
    // The resource's own id is used for all names below; the map key is ignored.
    const std::string& id = resource->id;
    // This reference holds only until the next emplace_back, so each entry is completed before
    // another is begun.
    postgres::ExternalCluster& c = clusters.emplace_back();
    c.name = id;
    c.connection_parameters = {
        {"sslmode", "verify-ca"}, {"user", "streaming_replica"}, {"dbname", "vtl_admin"}};
    if (resource->location_id == LocationID()) {
      // Inside the same location the address is derived, not looked up. The id serves as service
      // prefix and as namespace: "pg-a" gives "pg-a-rw-external.pg-a.svc.cluster.local".
      c.connection_parameters["host"] =
          fmt::format("{}{}.{}.svc.cluster.local", id, "-rw-external", id);
      c.connection_parameters["port"] = kTqsExternalPort;
    } else if (estate::PGResourceStore* store = TqsConnStoreOf(pg_status_stores, id)) {
      // Each usable connection overwrites the last, and a read-write one ends the search. For ro1,
      // rw, ro2 the result is rw; for ro1, ro2 it is ro2. With no usable connection, or no store,
      // the entry has neither host nor port.
      for (const apis::agent::Connection& conn : store->Connections()) {
        if (log::Event event = log::Debug(); event.enabled()) {
          event.Json("connection", nlohmann::json(json::Encode(conn)))
              .Msg("checking connection for external cluster");
        }
        if (!TqsCountedConnection(conn)) continue;
        c.connection_parameters["host"] = conn.host;
        c.connection_parameters["port"] = std::to_string(conn.port);
        if (conn.type == apis::agent::kConnectionReadWrite) break;
      }
    }
    c.ssl_key = TqsSecretKey(id + "-replication", "tls.key");
    c.ssl_cert = TqsSecretKey(id + "-replication", "tls.crt");
    c.ssl_root_cert = TqsSecretKey(id + "-ca", "ca.crt");
    // Only the cluster being recovered from is read through the restore plug-in, and only if that
    // plug-in was chosen. The others keep their object store.
    if (drenn_recovery && recovery != nullptr && recovery->source == id) {
      c.plugin = TqsDrennRestorePlugin(PGID());
    } else {
      c.plugin = TqsObjectStorePlugin(id + "-backup", id);
    }
  }
  // Captures the list by reference, so it also sees entries added after its definition. If
  // recovery and base backup name the same source, it is added once.
  auto listed = [&](const std::string& name) {
    return std::any_of(clusters.begin(), clusters.end(),
                       [&](const postgres::ExternalCluster& c) { return c.name == name; });
  };
  // A source outside the known resources gets a name and a plug-in but no connection parameters or
  // secrets. Its object store is named after this cluster: "pg-a" restoring "old-cluster" uses
  // "pg-a-restore" with server name "old-cluster".
  if (recovery != nullptr && !recovery->source.empty() && !listed(recovery->source)) {
    postgres::ExternalCluster& c = clusters.emplace_back();
    c.name = recovery->source;
    c.plugin = drenn_recovery ? TqsDrennRestorePlugin(PGID())
                              : TqsObjectStorePlugin(PGID() + "-restore", recovery->source);
  }
  if (base_backup != nullptr && !base_backup->source.empty() && !listed(base_backup->source)) {
    postgres::ExternalCluster& c = clusters.emplace_back();
    c.name = base_backup->source;
    c.plugin = TqsObjectStorePlugin(base_backup->source + "-backup", base_backup->source);
  }
  // Sources appended last would otherwise sit at the end; sorting by name makes the order
  // independent of how entries were added.
  std::sort(clusters.begin(), clusters.end(),
            [](const postgres::ExternalCluster& a, const postgres::ExternalCluster& b) {
              return a.name < b.name;
            });
  // Replaces the previous list as a whole, so running again never accumulates entries. The local
  // vector is moved from, which is why the log below reads the spec.
  spec.external_clusters = std::move(clusters);
  if (log::Event event = log::Debug(); event.enabled()) {
    event.Json("externalClusters", nlohmann::json(json::Encode(spec.external_clusters)))
        .Msg("enriched discovery configuration for TQS cluster");
  }
}

}  // namespace sentrel::archapi::pgspec
