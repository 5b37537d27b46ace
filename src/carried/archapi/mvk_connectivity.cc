// How an MVK group meets its clients and the other groups of its cluster:
// the DNS domain, the TLS certificates, the proxy, read-only proxy and
// cross-location service templates, and how the group finds and joins
// the cluster.
#include <fmt/format.h>

#include <algorithm>

#include "apis/agent/register.h"
#include "base/error.h"
#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/service_template.h"
#include "carried/estate/pg_resource_store.h"
#include "config/configuration.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::archapi::pgspec {

namespace {

// Writes the group's connectivity and discovery sections from its own settings, the cluster's
// resources and the live status of its groups. Connectivity covers the domain, the certificates
// and up to four service templates, which share one helper for labels and networking. Discovery
// picks one data group as parent, which creates the shared parent group while the others look for
// its nodes. Both methods need a group spec and throw without one. Since a group's result depends
// on the whole resource map, the groups agree on a parent only when given the same map.
inline constexpr const char* kMvkDNSSuffix = ".svc.cluster.local";
inline constexpr const char* kMvkIssuerKind = "Issuer";
inline constexpr const char* kMvkIssuerGroup = "cert-manager.io";
inline constexpr const char* kMvkCrossLocationValue = "cross-location-mvk";
inline constexpr const char* kMvkParentGroupName = "world";
inline constexpr int64_t kMvkDiscoveryRetries = 60;
// The shorter delay applies when all resources share this group's location; one resource elsewhere
// selects the longer one.
inline constexpr int64_t kMvkDiscoveryDelayLocal = 10;
inline constexpr int64_t kMvkDiscoveryDelaySpread = 40;

// An unknown id and a null entry both give null, so callers need a single check. The store remains
// owned elsewhere.
estate::PGResourceStore* MvkStoreOf(const PGStatusStores& stores, const std::string& id) {
  auto it = stores.find(id);
  return it != stores.end() ? it->second : nullptr;
}

apis::mvk::CertManagerTemplate MvkIssuerTemplate(const std::string& issuer_name) {
  apis::mvk::CertManagerTemplate t;
  t.spec.emplace().issuer_ref = {
      .name = issuer_name, .kind = kMvkIssuerKind, .group = kMvkIssuerGroup};
  return t;
}

void MvkEnrichServiceTemplate(const std::string& wrapper_id, const std::string& group_id,
                              std::string_view kind,
                              const ::sentrel_stream::v1::ProvisioningCapability* capability,
                              const apis::agent::ConnectionConfiguration* connection,
                              apis::mvk::ServiceTemplate& service_template) {
  // The three checks come before anything is written here, so a missing input leaves the labels
  // this function sets untouched.
  if (capability == nullptr) throw Error("provisioning capability is nil");
  if (connection == nullptr) throw Error("connection configuration is nil");
  if (!capability->has_networking()) throw Error("networking capability is nil");
  std::map<std::string, std::string>& labels = service_template.metadata.labels;
  if (capability->has_managed_by_label() && !capability->managed_by_label().key().empty()) {
    labels[capability->managed_by_label().key()] = capability->managed_by_label().value();
  }
  // These two are written after the managed-by label, so they win if its key happens to be the
  // same.
  labels[apis::agent::AgentKey("clusterresource-name")] = group_id;
  labels[apis::agent::AgentKey("clusterwrapper-name")] = wrapper_id;
  // The adapter holds a pointer to the template, and the shared enrichment writes its results
  // through it.
  MvkServiceTemplateResource resource(kind, &service_template);
  EnrichServiceTemplate(capability->networking(), *connection, resource);
}

// Adds a label that marks the service as cross-location and then follows the same path as the
// proxy. It uses the main connection settings, not the read-only ones.
void MvkEnrichCrossLocationTemplate(const std::string& wrapper_id, const std::string& group_id,
                                    std::string_view kind,
                                    const ::sentrel_stream::v1::ProvisioningCapability* capability,
                                    const apis::agent::NetworkConfiguration& networking,
                                    apis::mvk::ServiceTemplate& service_template) {
  service_template.metadata.labels[apis::agent::AgentKey("cross-location-service")] =
      kMvkCrossLocationValue;
  MvkEnrichServiceTemplate(wrapper_id, group_id, kind, capability,
                           &networking.connection_configuration, service_template);
}

// Builds one host per node, with the group id as the Kubernetes namespace: node "b-1" of group "b"
// gives b-1-node.b.svc.cluster.local.
std::vector<apis::mvk::ConnectionString> MvkNodeBasedDiscovery(
    const std::string& group_id, const std::vector<std::string>& nodes) {
  std::vector<apis::mvk::ConnectionString> out;
  for (const std::string& node : nodes) {
    out.push_back({{"host", node + "-node." + group_id + kMvkDNSSuffix}});
  }
  return out;
}

// Each id serves as both service prefix and namespace, so "b" gives b-group.b.svc.cluster.local.
std::vector<apis::mvk::ConnectionString> MvkGroupBasedDiscovery(
    const std::vector<std::string>& ids) {
  std::vector<apis::mvk::ConnectionString> out;
  for (const std::string& id : ids) out.push_back({{"host", id + "-group." + id + kMvkDNSSuffix}});
  return out;
}

}  // namespace

void MvkGroupAPI::EnrichConnectivityConfiguration(
    const std::string& wrapper_name,
    const ::sentrel_stream::v1::ProvisioningCapability* provisioning,
    const config::PGClusterCertConfiguration& cert_config, const PGResources& pg_resources,
    const PGStatusStores& pg_status_stores) {
  apis::mvk::MVKGroupSpec& spec = RequireGroupSpec();
  apis::mvk::ConnectivityConfiguration& conn = spec.connectivity;
  conn.dns.dns.domain = PGID() + kMvkDNSSuffix;
  // The TLS section is built separately and moved in whole, so settings from an earlier one do not
  // linger.
  apis::mvk::TLSConfiguration tls;
  tls.mode = std::string(apis::mvk::kTLSModeVerifyCA);
  tls.server_cert.ca_cert_secret = cert_config.server_ca_cert_secret_name;
  tls.server_cert.cert_manager = MvkIssuerTemplate(cert_config.server_issuer_name);
  tls.client_cert.ca_cert_secret = cert_config.client_ca_cert_secret_name;
  tls.client_cert.cert_manager = MvkIssuerTemplate(cert_config.client_issuer_name);
  conn.tls = std::move(tls);

  // This is a local copy, so the access filled in below affects the templates but not the stored
  // networking settings.
  apis::agent::NetworkConfiguration networking = NetworkingConfiguration();
  std::string& access = networking.connection_configuration.network_access;
  // A group with no access setting of its own follows the cluster: one public resource makes it
  // public, otherwise it is private. This must be settled before any template is enriched from
  // these settings.
  if (access.empty()) {
    bool any_public = std::any_of(pg_resources.begin(), pg_resources.end(), [](const auto& e) {
      return e.second &&
             e.second->networking.connection_configuration.network_access == kNetworkAccessPublic;
    });
    access = std::string(any_public ? kNetworkAccessPublic : kNetworkAccessPrivate);
  }

  // An existing template is enriched in place, so it is created only when missing.
  if (!conn.proxy_service_template) conn.proxy_service_template.emplace();
  try {
    MvkEnrichServiceTemplate(wrapper_name, PGID(), kServiceTemplateMVKProxy, provisioning,
                             &networking.connection_configuration, *conn.proxy_service_template);
  } catch (const Error&) {
    throw Wrap("failed to enrich the MVK proxy service template");
  }

  // One group with a status store in another location is enough. Null stores are skipped, and the
  // resource map plays no part in this decision.
  const bool elsewhere = std::any_of(
      pg_status_stores.begin(), pg_status_stores.end(),
      [&](const auto& e) { return e.second != nullptr && e.second->LocationID() != LocationID(); });
  if (elsewhere) {
    try {
      if (!conn.node_service_template) conn.node_service_template.emplace();
      MvkEnrichCrossLocationTemplate(wrapper_name, PGID(), kServiceTemplateMVKNode, provisioning,
                                     networking, *conn.node_service_template);
      if (!conn.group_service_template) conn.group_service_template.emplace();
      MvkEnrichCrossLocationTemplate(wrapper_name, PGID(), kServiceTemplateMVKGroup, provisioning,
                                     networking, *conn.group_service_template);
    } catch (const Error&) {
      throw Wrap("failed to enrich cross-location MVK service templates");
    }
  } else {
    // Once no other location is left, the templates of an earlier run are dropped so that the
    // group stops asking for those services.
    conn.node_service_template.reset();
    conn.group_service_template.reset();
  }

  // A witness group takes the unexposed path below even if it has read-only connection settings.
  if (networking.read_only_connection && BuildsDataGroup()) {
    if (!conn.proxy_read_service_template) conn.proxy_read_service_template.emplace();
    apis::mvk::ServiceTemplate& read = *conn.proxy_read_service_template;
    try {
      MvkEnrichServiceTemplate(wrapper_name, PGID(), kServiceTemplateMVKProxy, provisioning,
                               &*networking.read_only_connection, read);
    } catch (const Error&) {
      throw Wrap("failed to enrich the MVK proxy read only service template");
    }
    if (estate::PGResourceStore* store = MvkStoreOf(pg_status_stores, PGID())) {
      const std::string service = PGReadOnlyServiceName();
      std::optional<apis::core::Service> live;
      try {
        // The lookup key has the form namespace/name, and the group id is the namespace.
        live = store->Service(PGID() + "/" + service);
      } catch (const Error&) {
        throw Wrap(fmt::format("failed to get service {} from pg status store", service));
      }
      // The check comes after enrichment so that it sees the wanted type. If the live service is
      // ClusterIP and the template asks for LoadBalancer, the service is replaced and not updated;
      // without a store or a live service the strategy is left alone.
      if (live && live->spec.type != read.spec.type) {
        read.update_strategy = std::string(apis::mvk::kServiceUpdateStrategyReplace);
      }
    }
    // Without this return the unexposed template below would overwrite the one just enriched.
    return;
  }
  // Starting from an empty template discards whatever an earlier exposed one held. The service
  // stays reachable inside the cluster only, and the replace strategy lets its type change.
  apis::mvk::ServiceTemplate unexposed;
  if (provisioning != nullptr && provisioning->has_managed_by_label() &&
      !provisioning->managed_by_label().key().empty()) {
    unexposed.metadata.labels[provisioning->managed_by_label().key()] =
        provisioning->managed_by_label().value();
  }
  unexposed.spec.type = "ClusterIP";
  unexposed.update_strategy = std::string(apis::mvk::kServiceUpdateStrategyReplace);
  conn.proxy_read_service_template = std::move(unexposed);
}

void MvkGroupAPI::EnrichDiscoveryConfiguration(const PGResources& pg_resources,
                                               const PGStatusStores& pg_status_stores) {
  apis::mvk::MVKGroupSpec& spec = RequireGroupSpec();
  // The map is ordered by id (byte-wise) already. A null entry is no
  // resource: it is passed over, as the other builders do.
  std::vector<std::string> ids;
  std::string parent_id;
  bool all_local = true;
  for (const auto& [id, resource] : pg_resources) {
    if (!resource) continue;
    const std::string& arch = resource->architecture;
    if (arch != apis::agent::kArchitectureMVK && arch != apis::agent::kArchitectureOXU) {
      // This is thrown before anything in the mvk section is written, so an unknown architecture
      // leaves that section as it was.
      throw Error(fmt::format("unexpected architecture {}", arch));
    }
    ids.push_back(id);
    // The first data group in id order becomes the parent. With a witness "a" and data groups "b"
    // and "c", it is "b", whichever group is being built.
    if (parent_id.empty() && resource->IsDataGroup()) parent_id = id;
    if (resource->location_id != LocationID()) all_local = false;
  }

  apis::mvk::MvkConfiguration& m = spec.mvk;
  m.discovery_job.retries = kMvkDiscoveryRetries;
  m.parent_group.name = kMvkParentGroupName;
  m.discovery_job.delay = all_local ? kMvkDiscoveryDelayLocal : kMvkDiscoveryDelaySpread;

  // A witness group joins logically and may find the cluster through any group, so it lists them
  // all, including itself if it is in the map.
  if (!BuildsDataGroup()) {
    m.group_join_method = std::string(apis::mvk::kJoinMethodLogical);
    m.discovery = MvkGroupBasedDiscovery(ids);
    return;
  }
  m.group_join_method = std::string(apis::mvk::kJoinMethodPhysical);
  // The parent has nobody to join, so it creates the group and returns without writing a discovery
  // list.
  if (PGID() == parent_id) {
    m.parent_group.create = true;
    return;
  }
  std::vector<std::string> nodes;
  if (estate::PGResourceStore* store = MvkStoreOf(pg_status_stores, parent_id)) {
    if (std::optional<apis::mvk::MVKGroupStatus> status = store->MVKStatus()) {
      for (const apis::mvk::NodeSummary& node : status->nodes) {
        // The status can list nodes of other groups too, and the host names built below are valid
        // only within the parent's namespace.
        if (node.node_group_name == parent_id) nodes.push_back(node.node_name);
      }
    }
  }
  // Sorting makes the choice independent of the order in the status. It compares text, so "b-10"
  // comes before "b-2".
  std::sort(nodes.begin(), nodes.end());
  // With fewer than three known nodes the found names are discarded for the first three numbered
  // ones, for example b-1, b-2 and b-3. This also guarantees the three entries that the next line
  // counts back from the end.
  if (nodes.size() < 3) nodes = {parent_id + "-1", parent_id + "-2", parent_id + "-3"};
  // The last three in text order are kept: b-1, b-10, b-2, b-3 becomes b-10, b-2, b-3.
  nodes.erase(nodes.begin(), nodes.end() - 3);
  m.discovery = MvkNodeBasedDiscovery(parent_id, nodes);
}

// This group joins no other, so it creates the parent group whatever the resources or stores say.
// Join method, retries, delay and discovery list are left as they were.
void OxuGroupAPI::EnrichDiscoveryConfiguration(const PGResources&, const PGStatusStores&) {
  apis::mvk::MVKGroupSpec& spec = RequireGroupSpec();
  spec.mvk.parent_group.name = kMvkParentGroupName;
  spec.mvk.parent_group.create = true;
}

}  // namespace sentrel::archapi::pgspec
