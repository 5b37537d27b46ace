// The fixture of the definition builder tests: a cluster resource
// with its Postgres resource and location, a GUC catalogue that answers
// from its input, scripted resource stores, and a fake Kubernetes API
// server with the agent's kinds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/agent/cluster_resource.h"
#include "apis/agent/register.h"
#include "base/error.h"
#include "carried/archapi/gucs.h"
#include "carried/archapi/psr_api.h"
#include "carried/estate/pg_resource_store.h"
#include "config/configuration.h"
#include "config/domains.h"
#include "link/capabilities/dispatch_location.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/meta/scheme.h"
#include "sentr/public/v1/gucs.pb.h"
#include "testing/api_server_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::archapi::pgspec::buildertest {

namespace agent = ::sentrel::apis::agent;
namespace postgres = ::sentrel::apis::postgres;
namespace stream = ::sentrel_stream::v1;

// Both Resource() and ScriptedStore::location default to kLocation, so a resource and its store
// agree on the place unless a test passes something else, such as kOtherLocation.
inline constexpr const char* kLocation = "loc-east";
inline constexpr const char* kOtherLocation = "loc-west";

// Answers with its input and "effective_cache_size", the machine's RAM;
// `fail` makes every evaluation fail.
class FakeGucs final : public gucs::API {
 public:
  // Only EvaluatedGUCParameters looks at this; the other two calls return empty results whatever
  // its value.
  bool fail = false;
  // The metadata of the EvaluatedGUCParameters calls in call order, failed ones included. It is
  // never cleared here, so a test that reuses one fake sees the calls add up.
  std::vector<gucs::Metadata> asked;

  gucs::Parameters DefaultTemplateGUCs(const Context&, const gucs::Metadata&) override {
    return {};
  }
  gucs::Parameters EvaluatedGUCParameters(const Context&, const gucs::Metadata& metadata,
                                          const gucs::MachineSettings& machine,
                                          const gucs::Parameters& parameters) override {
    // Recorded before the failure check, so a test with `fail` set can still see that the
    // catalogue was asked, and for what.
    asked.push_back(metadata);
    if (fail) throw Error("catalogue unavailable");
    // The result is a copy of the input with one key set: three parameters without
    // "effective_cache_size" come back as four, while a value the caller gave for that key is
    // overwritten. A test can thus trace a parameter to its input and the extra one to the machine
    // settings, which must hold a "ram" entry.
    gucs::Parameters out = parameters;
    out["effective_cache_size"] = machine.ConvertToMap().at("ram");
    return out;
  }
  std::vector<sentr::api::v1::GUC> ListGUCs(const Context&, const gucs::Metadata&,
                                            const std::vector<std::string>&) override {
    return {};
  }
};

// A resource store that answers what the test put into it.
class ScriptedStore final : public estate::PGResourceStore {
 public:
  std::vector<postgres::Backup> backups;
  // Makes Backups() throw even when `backups` is filled, which sets a failed listing apart from an
  // empty one.
  bool backups_fail = false;
  postgres::Cluster cluster;
  std::optional<postgres::ClusterStatus> status;
  std::vector<agent::Connection> connections;
  bool primary = false;
  std::string location = kLocation;
  std::string name = "store";
  std::map<std::string, apis::core::Service> services;
  bool services_fail = false;
  std::optional<apis::mvk::MVKGroupStatus> mvk_status;

  std::vector<postgres::Backup> Backups() override {
    if (backups_fail) throw Error("backups unavailable");
    return backups;
  }
  // Hands out the member itself, not a copy: what the code under test writes through the reference
  // stays in `cluster`, where the test can read it, and the store must outlive the reference.
  postgres::Cluster& TQSCluster() override { return cluster; }
  std::optional<postgres::ClusterStatus> TQSStatus() override { return status; }
  std::vector<agent::Connection> Connections() override { return connections; }
  bool IsPrimaryPG() override { return primary; }
  std::string LocationID() override { return location; }
  // There is no group to refer to, so this throws on every call. `mvk_status` is independent of
  // it: MVKStatus() can answer while this still throws.
  apis::mvk::MVKGroup& MVKGroup() override { throw Error("no MVK group"); }
  std::optional<apis::mvk::MVKGroupStatus> MVKStatus() override { return mvk_status; }
  std::string PGName() override { return name; }
  std::optional<apis::core::Service> Service(const std::string& key) override {
    // Checked before the lookup, so a key that is present fails too. Without the flag, an unknown
    // key gives nullopt rather than an error, and a test can tell "absent" from "could not ask".
    if (services_fail) throw Error("services unavailable");
    auto it = services.find(key);
    if (it == services.end()) return std::nullopt;
    return it->second;
  }
};

// Only the major version is set; the other fields keep their defaults, so this suits checks that
// look at nothing else of a backup.
inline postgres::Backup BackupOfMajor(int64_t major) {
  postgres::Backup b;
  b.status.major_version = major;
  return b;
}

// A Postgres resource of the fixture's location.
inline agent::PGResource Resource(const std::string& id, uint32_t instances,
                                  const std::string& location = kLocation) {
  agent::PGResource r;
  r.id = id;
  r.architecture = "psr";
  r.location_id = location;
  // The same major version as the image metadata in LocationData(); a test of a mismatch has to
  // change one of the two.
  r.pg_major_version = 16;
  r.pg_image_name = "registry.example/pg:16.4";
  r.instances = instances;
  r.hardware = agent::HardwareRequirements{.cpu = "2", .memory = "8Gi"};
  // "fast" is the one storage class LocationData() offers, and the one its snapshot class belongs
  // to. The data and WAL volumes differ in size only, 50Gi against 10Gi, so swapping them shows in
  // a result.
  r.primary_storage = postgres::StorageConfiguration{.storage_class = "fast", .size = "50Gi"};
  r.wal_storage = postgres::StorageConfiguration{.storage_class = "fast", .size = "10Gi"};
  r.backup_retention_period = "14d";
  r.unevaluated_guc_parameters = {{"max_connections", "200"},
                                  {"shared_preload_libraries", "pg_cron"},
                                  {"data_checksums", "true"}};
  // The toleration and the node selector use other keys ("dedicated", "pool") than those in
  // LocationData() ("zone", "tier"), so entries from the resource and from the location stay
  // distinguishable once they are put together.
  r.tolerations = {json::Json{{"key", "dedicated"}, {"operator", "Exists"}}};
  r.node_selectors = {{"pool", "db"}};
  return r;
}

inline agent::ConnectionConfiguration Connection(const std::string& access) {
  agent::ConnectionConfiguration c;
  c.network_access = access;
  c.allowed_ips = {agent::AllowedIPRange{.cidr_block = "10.0.0.0/8", .description = "office"}};
  return c;
}

// Image with the extension that must be preloaded, one storage class with
// its snapshot class, load balancers on AWS, and the managed-by label.
inline link::capabilities::PGLocationData LocationData() {
  link::capabilities::PGLocationData d;
  // `image` refers to the value inside `d`, as `p` does further down, so the setters fill the
  // result in place and nothing has to be copied back before the return.
  stream::ImageMetadata& image = d.pg_image_metadata.emplace();
  image.set_flavor("postgresql");
  image.set_major_version(16);
  image.add_pg_extensions()->set_name("vchord");
  d.tolerations = {config::Toleration{
      .key = "zone", .operator_ = "Equal", .value = "a", .effect = "NoSchedule"}};
  d.node_selector = {{"tier", "database"}};
  stream::ProvisioningCapability& p = d.provisioning.emplace();
  p.mutable_storage()->set_default_storage_class_name("fast");
  p.mutable_storage()->add_storage_class_names("fast");
  stream::VolumeSnapshotClass* snapshot = p.mutable_storage()->add_volumesnapshot_class_names();
  snapshot->set_name("fast-snap");
  // Ties the snapshot class to its storage class by name; it has to equal the class added above
  // for the two to match.
  snapshot->set_storage_class_name("fast");
  stream::LoadBalancerCapability* lb = p.mutable_networking()->mutable_load_balancer();
  lb->set_private_enabled(true);
  lb->set_public_enabled(true);
  lb->set_provider(stream::LoadBalancerProviderAWS);
  p.mutable_managed_by_label()->set_key("managed-by");
  p.mutable_managed_by_label()->set_value("platform");
  return d;
}

// A fake API server with the agent's kinds and a client of it.
class FakeKube {
 public:
  // The scheme is filled and both kinds are registered with the server before the client is built,
  // so the client starts with a complete picture of them.
  FakeKube() {
    agent::AddToScheme(scheme_);
    for (const char* kind : {"BackupWrapper", "ClusterResource"}) {
      // The resource name is the lower-cased kind plus "s": "BackupWrapper" becomes
      // "backupwrappers". A kind with an irregular plural would need its name spelled out.
      std::string resource = std::string(kind) + "s";
      for (char& c : resource) c = static_cast<char>(std::tolower(c));
      fake_.AddKind({.group = std::string(config::kAgentDomain),
                     .version = "v1",
                     .kind = kind,
                     .resource = resource});
    }
    api_ = std::make_unique<sentrel::testing::ApiServerClient>(fake_.url(), &scheme_);
  }

  // A stopped backup of `source` at 12:00 with its method.
  void AddBackupWrapper(const std::string& name, const std::string& source,
                        const std::string& method, int64_t major,
                        const std::string& wal_snapshot = "") {
    // The backup id is derived from the name: wrapper "b1" gets "b1-id". The stop time is the same
    // for all wrappers, so time alone cannot order two of them.
    json::Json status = {{"backupStatus",
                          {{"majorVersion", major},
                           {"backupId", name + "-id"},
                           {"stoppedAt", "2024-05-01T12:00:00Z"}}}};
    // Without a WAL snapshot the whole key is left out, so a reader meets a missing field and not
    // an empty snapshot name.
    if (!wal_snapshot.empty()) {
      status["walStorageInformation"] = {
          {"volumeSnapshotMetadata", {{"volumeSnapshotName", wal_snapshot}}}};
    }
    // The wrapper is linked to its source cluster by the label alone; `source` need not exist as a
    // stored resource, and nothing here creates it.
    fake_.Create({{"apiVersion", std::string(config::kAgentDomain) + "/v1"},
                  {"kind", "BackupWrapper"},
                  {"metadata",
                   {{"name", name},
                    {"namespace", "default"},
                    {"labels", {{agent::AgentKey("clusterresource-name"), source}}}}},
                  {"spec", {{"method", method}}},
                  {"status", status}});
  }

  // The stored copy of cluster `name`, with `spec` as its cluster definition
  // (none when null).
  void AddClusterResource(const std::string& name, const json::Json& tqs_spec) {
    json::Json spec = {{"architecture", "psr"}};
    // Only a JSON null leaves the key out. An empty object is stored as an empty definition, which
    // is a different case for the reader.
    if (!tqs_spec.is_null()) spec["tqsClusterSpec"] = tqs_spec;
    fake_.Create({{"apiVersion", std::string(config::kAgentDomain) + "/v1"},
                  {"kind", "ClusterResource"},
                  {"metadata", {{"name", name}, {"namespace", "default"}}},
                  {"spec", spec}});
  }

  // The stored copy of MVK group `name`, with `mvk_spec` as its group definition
  // (none when null).
  void AddMvkClusterResource(const std::string& name, const json::Json& mvk_spec) {
    // Differs from AddClusterResource in the architecture and in the key that holds the
    // definition. Both store the same kind in the same namespace, so a cluster and a group in one
    // test need different names.
    json::Json spec = {{"architecture", "mvk"}};
    if (!mvk_spec.is_null()) spec["mvkGroupSpec"] = mvk_spec;
    fake_.Create({{"apiVersion", std::string(config::kAgentDomain) + "/v1"},
                  {"kind", "ClusterResource"},
                  {"metadata", {{"name", name}, {"namespace", "default"}}},
                  {"spec", spec}});
  }

  platform::kube::Client& client() { return api_->client; }
  sentrel::testing::FakeKubeServer& server() { return fake_; }

 private:
  // The client keeps a pointer to the scheme and talks to the server, so `api_` is declared last:
  // members are destroyed in reverse order, and the client goes first.
  platform::kube::meta::Scheme scheme_;
  sentrel::testing::FakeKubeServer fake_;
  std::unique_ptr<sentrel::testing::ApiServerClient> api_;
};

}  // namespace sentrel::archapi::pgspec::buildertest
