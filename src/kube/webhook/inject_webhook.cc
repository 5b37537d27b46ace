/*
 * Turns the creation of a selected database pod into a JSON patch that adds the agent as a
 * sidecar, and brings pods with an outdated agent image up to date. Both paths decode the pod,
 * resolve its project and resource ids by the configured rules, read the owning cluster for its
 * database name, and build the same configuration document, which travels in a pod annotation.
 * Admission answers with a patch or a coded refusal, while the refresh throws and patches the API
 * server directly. A service object ties this to a manager, an HTTPS server and a background
 * thread, which must be stopped before the handler they use is destroyed.
 */
#include "kube/webhook/inject_webhook.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apis/core/deployment.h"
#include "apis/core/pod.h"
#include "apis/postgres/register.h"
#include "apis/spire/cluster_federated_trust_domain.h"
#include "base/error.h"
#include "base/text.h"
#include "config/domains.h"
#include "config/loader.h"
#include "kube/webhook/sidecar_config.h"
#include "log/log.h"
#include "platform/kube/client.h"
#include "platform/kube/manager.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/webhook/server.h"

namespace sentrel::kube::webhook {

namespace {

using apis::core::Pod;
using json::Json;
using platform::kube::GroupVersionKind;
using platform::webhook::AdmissionRequest;
using platform::webhook::AdmissionResponse;
using platform::webhook::Allowed;
using platform::webhook::Errored;

// Recognises agents that are already present, both at admission and in the refresh. Handle spells
// the same prefix out again when it names the new container, so the two must change together;
// otherwise injected pods would no longer be found.
constexpr std::string_view kAgentContainerPrefix = "sentrel-agent-";
// Includes the leading slash, so cutting it from a socket path leaves the directory without a
// trailing slash.
constexpr char kSpiffeSocketSuffix[] = "/spire-agent.sock";

// This and the community kind are both called "Cluster"; only group and version tell them apart,
// which is why ClusterForPod compares those.
GroupVersionKind OperatorClusterKind() {
  platform::kube::meta::GroupVersion gv = apis::postgres::SchemeGroupVersion();
  return {gv.group, gv.version, "Cluster"};
}

GroupVersionKind CommunityClusterKind() {
  return {std::string(apis::postgres::kCommunityGroup), "v1", "Cluster"};
}

std::string MVKGroupApiVersion() {
  return fmt::format("{}/{}", config::kDistributedOperatorGroup, config::kMVKGroupVersion);
}

// An absent label and an empty one both give "", which the id rules treat as "no id".
std::string LabelOf(const Pod& pod, const std::string& key) {
  auto it = pod.metadata.labels.find(key);
  return it == pod.metadata.labels.end() ? "" : it->second;
}

// Both halves are required: "db" and "42" give "db-42", but "db" and "" give "" rather than "db-",
// so an incomplete identity ends up as a refusal instead of a malformed id.
std::string Joined(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() ? "" : a + "-" + b;
}

nlohmann::json RuleJson(const config::IDConfiguration& rule) {
  return {{"mode", rule.mode}, {"id", rule.id}, {"label", rule.label}};
}

std::string UndeterminedID(const char* what, const config::IDConfiguration& rule) {
  return fmt::format("unable to determine {} (mode: {}, id: {}, label: {})", what, rule.mode,
                     Quote(rule.id), Quote(rule.label));
}

// The result points into `object`, so it is valid only while that value lives and is not changed.
// A non-object gives null, which lets callers walk down unvalidated JSON step by step.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so a number or null under `key` does not throw.
std::string TextMember(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

// pod.metadata.<name>, made an object when absent or null.
Json& MetadataMap(Json& pod, const char* name) {
  // Indexing adds a missing key as null, and the check after it turns that null into an object. A
  // value of another type is replaced as well. The returned reference points into `pod`, so writes
  // through it change the pod.
  Json& metadata = pod["metadata"];
  if (!metadata.is_object()) metadata = Json::object();
  Json& map = metadata[name];
  if (!map.is_object()) map = Json::object();
  return map;
}

// `path` is the file's name relative to the volume's mount point, and `field` is the pod field
// whose value becomes the file's content.
Json DownwardItem(const std::string& path, const std::string& field) {
  return {{"path", path}, {"fieldRef", {{"fieldPath", field}}}};
}

// A refusal of Handle: the code and the message of the failing step.
struct Refusal {
  // The type does not derive from std::exception, so a handler for std::exception lets it pass;
  // the last handler in Handle is the one that turns it into an answer.
  int32_t code;
  std::string message;
};

}  // namespace

bool IsAgentContainerName(std::string_view name) {
  return name.size() > kAgentContainerPrefix.size() && name.starts_with(kAgentContainerPrefix);
}

std::string ResourceIDLabel() {
  return fmt::format("{}/sentrel-resource-id", config::kOperatorDomain);
}
std::string ProjectIDLabel() {
  return fmt::format("{}/sentrel-project-id", config::kOperatorDomain);
}
std::string ClusterWrapperLabel() {
  return fmt::format("{}/clusterwrapper-name", config::kAgentDomain);
}

// Empty names are skipped like absent ones: with initdb.database "" and recovery.database "orders"
// the result is "orders". Missing or oddly shaped sections fall through to the default without an
// error.
std::string ApplicationDatabaseName(const Json& cluster) {
  const Json* spec = Member(cluster, "spec");
  const Json* bootstrap = spec != nullptr ? Member(*spec, "bootstrap") : nullptr;
  if (bootstrap != nullptr) {
    for (const char* section : {"initdb", "recovery", "pg_basebackup"}) {
      const Json* s = Member(*bootstrap, section);
      if (s == nullptr) continue;
      std::string database = TextMember(*s, "database");
      if (!database.empty()) return database;
    }
  }
  return "app";
}

// A clock passed in the options is kept by reference and must outlive this object, just like
// `reader` and `client`.
InjectWebhook::InjectWebhook(config::AgentConfiguration cfg, std::string agent_image,
                             platform::kube::Reader& reader, platform::kube::Client& client,
                             Options options)
    : cfg_(std::move(cfg)),
      agent_image_(std::move(agent_image)),
      reader_(reader),
      client_(client),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      random_(options.random ? std::move(options.random) : DefaultRandomSource()) {}

// A mode that matches none of these gives "", the same as a missing label. The callers report both
// as an undeterminable id, quoting the rule.
std::string InjectWebhook::ProjectID(const Pod& pod) const {
  const config::IDConfiguration& rule = cfg_.webhook.project_id_configuration;
  if (rule.mode == "label") return LabelOf(pod, rule.label);
  if (rule.mode == "static") return rule.id;
  if (rule.mode == "inherit") return cfg_.agent.project_id;
  if (rule.mode == "namespace") return pod.metadata.namespace_;
  return "";
}

std::string InjectWebhook::ResourceID(const Context& ctx, const Pod& pod) const {
  const config::IDConfiguration& rule = cfg_.webhook.resource_id_configuration;
  if (rule.mode == "uid") return ResourceIDFromOwnerUID(ctx, pod);
  if (rule.mode == "label") return LabelOf(pod, rule.label);
  if (rule.mode == "static") return rule.id;
  if (rule.mode == "namespace") return pod.metadata.namespace_;
  // The label wins when it is set. Without it the owner's identity is used, unless a managed-by
  // label is configured and the pod carries that key, whatever its value. Such a pod gets "", so
  // its creation is refused with 400 instead of being given an id that its label did not state.
  if (rule.mode == "label_or_uid") {
    std::string id = LabelOf(pod, rule.label);
    if (!id.empty()) return id;
    const std::string& managed_by = cfg_.dispatcher.capabilities.provisioning.managed_by_label;
    if (managed_by.empty() || !pod.metadata.labels.contains(managed_by)) {
      return ResourceIDFromOwnerUID(ctx, pod);
    }
    return "";
  }
  return "";
}

// The owning group's identity replaces the cluster's. A pod controlled by cluster "db" with uid
// "42" gets "db-42"; if that cluster belongs to group "g" with uid "7", it gets "g-7", as do pods
// of the group's other clusters. Once a group name is found there is no way back to the cluster: a
// group without a uid gives "".
std::string InjectWebhook::ResourceIDFromOwnerUID(const Context& ctx, const Pod& pod) const {
  const platform::kube::meta::OwnerReference* owner =
      platform::kube::meta::ControllerOf(pod.metadata);
  if (owner == nullptr) return "";
  log::Debug().Str("checking_cluster", owner->name).Msg("checking if cluster is owned by MVKGroup");
  auto [group, group_uid] = MVKGroupForCluster(ctx, pod.metadata.namespace_, owner->name);
  if (!group.empty()) return Joined(group, group_uid);
  return Joined(owner->name, owner->uid);
}

std::pair<std::string, std::string> InjectWebhook::MVKGroupForCluster(
    const Context& ctx, const std::string& ns, const std::string& owner) const {
  Json cluster;
  try {
    // The read uses the operator's kind whatever API version the pod's owner reference has. A
    // failure is only logged at debug level and counts as "no group", so the caller goes on with
    // the cluster's own name and uid.
    cluster = reader_.Get(ctx, OperatorClusterKind(), {ns, owner});
  } catch (const std::exception& e) {
    log::Debug().Err(e).Str("cluster", owner).Msg("failed to get cluster for MVKGroup check");
    return {};
  }
  const Json* metadata = Member(cluster, "metadata");
  const Json* refs = metadata != nullptr ? Member(*metadata, "ownerReferences") : nullptr;
  if (refs == nullptr || !refs->is_array()) return {};
  const std::string api_version = MVKGroupApiVersion();
  for (const Json& ref : *refs) {
    std::string ref_api_version = TextMember(ref, "apiVersion");
    std::string kind = TextMember(ref, "kind");
    log::Debug()
        .Str("ownerRef", TextMember(ref, "name"))
        .Str("apiVersion", ref_api_version)
        .Str("kind", kind)
        .Msg("checking owner reference for MVKGroup");
    // API version and kind must both match, since a kind name alone is not unique across API
    // groups. The first match wins.
    if (ref_api_version == api_version && kind == config::kMVKGroupKind) {
      return {TextMember(ref, "name"), TextMember(ref, "uid")};
    }
  }
  return {};
}

// Chooses the kind to read by comparing the controller reference's whole "group/version" text; the
// reference's own kind is not looked at. A known group with another version is therefore refused
// as unknown. The cluster is looked up in the pod's namespace, because an owner of a namespaced
// object lives in the same namespace.
Json InjectWebhook::ClusterForPod(const Context& ctx, const Pod& pod) const {
  const platform::kube::meta::OwnerReference* owner =
      platform::kube::meta::ControllerOf(pod.metadata);
  if (owner == nullptr) throw Error("could not find cluster owner reference for pod");
  GroupVersionKind kind;
  GroupVersionKind maker = OperatorClusterKind(), community = CommunityClusterKind();
  if (owner->api_version == maker.group + "/" + maker.version) {
    kind = maker;
  } else if (owner->api_version == community.group + "/" + community.version) {
    kind = community;
  } else {
    throw Error(fmt::format("unknown cluster APIVersion: {}", owner->api_version));
  }
  return reader_.Get(ctx, kind, {pod.metadata.namespace_, owner->name});
}

// The result is all or nothing: one item that does not decode discards the domains gathered before
// it. The failure is only a warning, so a pod is still injected, with an empty list.
std::vector<std::string> InjectWebhook::FederatedTrustDomains(const Context& ctx) const {
  std::vector<std::string> domains;
  try {
    for (const Json& item : reader_.List(
             ctx, {apis::spire::kGroup, apis::spire::kVersion, "ClusterFederatedTrustDomain"})) {
      domains.push_back(
          platform::kube::meta::DecodeObject<apis::spire::ClusterFederatedTrustDomain>(item)
              .spec.trust_domain);
    }
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to list federated trust domains from kube api");
    return {};
  }
  return domains;
}

std::string InjectWebhook::SidecarConfigJSON(const Context& ctx, const std::string& resource_id,
                                             const std::string& project_id,
                                             const std::string& application_db_name,
                                             const Pod& pod) const {
  std::vector<std::string> federated;
  // The API server is asked for the list only when SPIFFE is on; otherwise the list stays empty.
  if (cfg_.container.spiffe.enabled) federated = FederatedTrustDomains(ctx);
  SidecarIdentity identity{resource_id, project_id, application_db_name, pod.metadata.name};
  // The qualification is needed: inside this member function the plain name would find the member
  // itself, not the namespace's function that takes a configuration.
  return kube::webhook::SidecarConfigJSON(SidecarConfiguration(cfg_, identity, federated));
}

AdmissionResponse InjectWebhook::Handle(const Context& ctx, const AdmissionRequest& request) const {
  // Only a pod's creation gets an agent: an update or a repeated admission
  // would add a second one.
  if (request.operation != "CREATE" || request.kind.kind != "Pod" || !request.kind.group.empty()) {
    return Allowed();
  }
  Pod pod;
  try {
    if (!request.object.is_object()) throw Error("the request's object is not a JSON object");
    pod = platform::kube::meta::DecodeObject<Pod>(request.object);
  } catch (const std::exception& e) {
    return Errored(400, e.what());
  }
  log::Debug()
      .Str("namespace", pod.metadata.namespace_)
      .Str("name", pod.metadata.name)
      .Msg("handling pod webhook request");
  // This comes before the selector, the id rules and the cluster read, so a pod that already has
  // an agent is admitted even if those would have refused it.
  for (const auto& c : pod.spec.containers) {
    if (IsAgentContainerName(c.name)) {
      log::Debug().Str("container", c.name).Msg("pod allowed because it has an agent already");
      return Allowed();
    }
  }

  const config::WebhookConfiguration& webhook = cfg_.webhook;
  try {
    platform::kube::meta::Selector selector;
    platform::kube::meta::Selector schema_selector;
    try {
      selector = platform::kube::meta::Selector::Parse(webhook.cluster_selector);
      if (!selector.Matches(pod.metadata.labels)) {
        log::Debug()
            .Str("selector", webhook.cluster_selector)
            .Msg("pod allowed because does not match cluster selector");
        return Allowed();
      }
      // Parsed only after the cluster selector matched, so an invalid schema selector refuses
      // selected pods but does not affect others.
      schema_selector = platform::kube::meta::Selector::Parse(webhook.schema_collection_selector);
    } catch (const platform::kube::meta::LabelSelectorError& e) {
      throw Refusal{500, e.what()};
    }
    // The match is only logged; it has no influence on the patch.
    log::Debug()
        .Bool("should_collect", schema_selector.Matches(pod.metadata.labels))
        .Str("selector", webhook.schema_collection_selector)
        .Msg("should collect schema");

    std::string project_id = ProjectID(pod);
    std::string resource_id = ResourceID(ctx, pod);
    // Logged before the checks for empty ids, so that the rules and their results are visible for
    // a refused pod too.
    log::Debug()
        .Str("project_id", project_id)
        .Json("project_id_config", RuleJson(webhook.project_id_configuration))
        .Str("resource_id", resource_id)
        .Json("resource_id_config", RuleJson(webhook.resource_id_configuration))
        .Msg("determined project_id and resource_id");
    if (project_id.empty()) {
      throw Refusal{400, UndeterminedID("project_id", webhook.project_id_configuration)};
    }
    if (resource_id.empty()) {
      throw Refusal{400, UndeterminedID("resource_id", webhook.resource_id_configuration)};
    }

    // Declared outside the try because the application database name is taken from it further
    // down.
    Json cluster;
    try {
      cluster = ClusterForPod(ctx, pod);
    } catch (const std::exception& e) {
      throw Refusal{400, fmt::format("unable to fetch cluster for pod: {}", e.what())};
    }

    // The agent's mount refers to this volume by name and the webhook does not add the volume
    // itself. Kubernetes rejects a pod whose mount names an undeclared volume, so the refusal here
    // gives the clearer message.
    bool has_socket_volume = false;
    for (const auto& v : pod.spec.volumes)
      has_socket_volume |= v.name == webhook.pg_socket_mount_name;
    if (!has_socket_volume) {
      throw Refusal{
          400, fmt::format("could not find PG volume: {}", Quote(webhook.pg_socket_mount_name))};
    }

    // The request's uid goes into the names of the container and of the volumes added below, which
    // keeps them apart from names the pod already uses.
    const std::string& uid = request.uid;
    const config::GeneralConfiguration& general = cfg_.general;
    // Changes go into this copy; `request.object` must stay as received, because the final patch
    // is the difference between the two.
    Json raw = request.object;
    Json& volumes = raw["spec"]["volumes"];
    if (!volumes.is_array()) volumes = Json::array();

    Json ports = Json::array();
    ports.push_back(
        {{"name", "metrics"}, {"containerPort", general.http.listen_port}, {"protocol", "TCP"}});
    const config::PushMetricsConfiguration& push = cfg_.container.push;
    // A port of 0 means that none is declared, even with Prometheus enabled.
    if (push.prometheus.enabled && push.prometheus.port != 0) {
      ports.push_back({{"name", "sentrel-otel"}, {"containerPort", push.prometheus.port}});
    }
    Json container = Json::object();
    container["name"] = fmt::format("sentrel-agent-{}", uid);
    container["image"] = agent_image_;
    container["imagePullPolicy"] = "IfNotPresent";
    container["ports"] = std::move(ports);
    container["resources"] = Json::object();
    // `mounts` refers to the array inside `container`, so pushing to it changes the container
    // directly. It must not be used once the container has been moved into the pod.
    Json& mounts = container["volumeMounts"] = Json::array();
    mounts.push_back(
        {{"name", webhook.pg_socket_mount_name}, {"mountPath", webhook.pg_socket_mount_path}});

    // Without this key there would be nothing for the configuration volume to project and no place
    // to store the document.
    if (webhook.agent_config_projected_volume_annotation.empty()) {
      throw Refusal{400, "missing agent config annotation configuration"};
    }
    std::string config_volume = fmt::format("sentrel-agent-config-{}", uid);
    // Projects one annotation as a file: for the key "example/config" the field path is
    // metadata.annotations['example/config']. The annotation is written further down, which is
    // fine because the API server sees only the finished patch. Since the kubelet renews downward
    // API volumes when metadata changes, the refresh can deliver a new document by changing the
    // annotation alone.
    volumes.push_back(
        {{"name", config_volume},
         {"downwardAPI",
          {{"items", Json::array({DownwardItem(
                         "sentrel_agent.json",
                         fmt::format("metadata.annotations['{}']",
                                     webhook.agent_config_projected_volume_annotation))})}}}});
    std::string config_path;
    // Takes the first absolute entry, since a relative one cannot serve as the mount point here:
    // from ".", "/etc/a" and "/etc/b" it picks "/etc/a". Using a lookup path puts the file in a
    // directory on the configuration's own search list.
    for (const std::string& path : config::DefaultConfigLookupPaths()) {
      if (path.starts_with("/")) {
        config_path = path;
        break;
      }
    }
    if (config_path.empty())
      throw Refusal{500, "could not find mount path for agent configuration"};
    mounts.push_back({{"name", config_volume}, {"mountPath", config_path}});

    // This volume is optional: an empty path leaves out both the volume and its mount.
    if (!webhook.pod_metadata_projected_volume_path.empty()) {
      std::string podmeta = fmt::format("podmeta-{}", uid);
      volumes.push_back(
          {{"name", podmeta},
           {"downwardAPI",
            {{"items", Json::array({DownwardItem("labels", "metadata.labels"),
                                    DownwardItem("annotations", "metadata.annotations"),
                                    DownwardItem("name", "metadata.name"),
                                    DownwardItem("namespace", "metadata.namespace"),
                                    DownwardItem("uid", "metadata.uid")})}}}});
      mounts.push_back(
          {{"name", podmeta}, {"mountPath", webhook.pod_metadata_projected_volume_path}});
    }

    // The returned reference is not needed here; the call makes sure that the annotations object
    // exists before the raw pod is handed to the wiring functions below.
    MetadataMap(raw, "annotations");

    if (cfg_.container.spiffe.enabled) {
      std::string volume = ConfigureSpiffePodVolume(raw, uid);
      std::string path;
      try {
        path = URLPath(cfg_.container.spiffe.endpoint);
      } catch (const Error& e) {
        throw Refusal{500, e.what()};
      }
      // The mount has to be the directory, not the socket file: "/run/spire/spire-agent.sock"
      // becomes "/run/spire". A path without that ending is mounted as it stands.
      if (path.ends_with(kSpiffeSocketSuffix)) {
        path.resize(path.size() - std::string_view(kSpiffeSocketSuffix).size());
      }
      container["volumeMounts"].push_back(
          {{"name", volume}, {"readOnly", true}, {"mountPath", path}});
    } else {
      // Access-key authentication is the alternative to SPIFFE, so exactly one of the two is set
      // up. It receives the container as well as the pod, and therefore runs before the container
      // is moved.
      try {
        ConfigureSentrelServerAccessKeyAuth(raw, container, cfg_);
      } catch (const Error& e) {
        throw Refusal{500, e.what()};
      }
    }
    try {
      // Runs for either kind of authentication, on a pod that does not contain the agent container
      // yet.
      ConfigureIstio(raw, cfg_);
    } catch (const Error& e) {
      throw Refusal{500, e.what()};
    }

    container["livenessProbe"] = {
        {"httpGet", {{"path", general.probes.liveness_path}, {"port", general.http.listen_port}}}};
    container["securityContext"] = Json::object();
    Json& containers = raw["spec"]["containers"];
    if (!containers.is_array()) containers = Json::array();
    // The move empties `container`, so anything the agent's container needs must be set above this
    // point.
    containers.push_back(std::move(container));

    // Built from the `pod` decoded at the start, so the document does not reflect the changes made
    // to `raw`.
    std::string document;
    try {
      document =
          SidecarConfigJSON(ctx, resource_id, project_id, ApplicationDatabaseName(cluster), pod);
    } catch (const std::exception& e) {
      throw Refusal{500, e.what()};
    }
    // Must use the same key as the projected volume above, or the agent's configuration file would
    // not hold this document.
    MetadataMap(raw, "annotations")[webhook.agent_config_projected_volume_annotation] = document;

    Json& labels = MetadataMap(raw, "labels");
    // Labels only fill gaps: a non-empty value already on the pod is kept, while a missing, empty
    // or non-string one is replaced. The cluster wrapper label gets the resource id too.
    for (const auto& [key, value] :
         {std::pair{ResourceIDLabel(), resource_id}, std::pair{ProjectIDLabel(), project_id},
          std::pair{ClusterWrapperLabel(), resource_id}}) {
      if (TextMember(labels, key).empty()) labels[key] = value;
    }

    try {
      return platform::webhook::PatchResponse(ctx, request.object, raw);
    } catch (const std::exception& e) {
      throw Refusal{500, e.what()};
    }
  } catch (const Refusal& r) {
    return Errored(r.code, r.message);
  }
}

void InjectWebhook::UpdateAgent(const Context& ctx, const Json& raw) const {
  Pod pod = platform::kube::meta::DecodeObject<Pod>(raw);
  // Points into `pod`, so `pod` must stay alive and unmodified until the patch has been built from
  // the agent's name.
  const apis::core::Container* agent = nullptr;
  for (const auto& c : pod.spec.containers) {
    if (IsAgentContainerName(c.name)) {
      agent = &c;
      break;
    }
  }
  if (agent == nullptr) {
    log::Info()
        .Str("name", pod.metadata.name)
        .Str("namespace", pod.metadata.namespace_)
        .Msg("could not find agent container, will not update");
    return;
  }
  // The image is the only test for being out of date, so a changed configuration with an unchanged
  // image leaves the pod as it is.
  if (agent->image == agent_image_) {
    log::Info()
        .Str("name", pod.metadata.name)
        .Str("namespace", pod.metadata.namespace_)
        .Msg("agent already up-to-date");
    return;
  }
  log::Info()
      .Str("name", pod.metadata.name)
      .Str("namespace", pod.metadata.namespace_)
      .Str("container", agent->name)
      .Msg("updating agent container and configuration");

  const config::WebhookConfiguration& webhook = cfg_.webhook;
  // The same rules as at admission, but failures throw here, because there is no admission request
  // to answer.
  std::string project_id = ProjectID(pod);
  std::string resource_id = ResourceID(ctx, pod);
  if (project_id.empty())
    throw Error(UndeterminedID("project_id", webhook.project_id_configuration));
  if (resource_id.empty()) {
    throw Error(UndeterminedID("resource_id", webhook.resource_id_configuration));
  }
  Json cluster;
  try {
    cluster = ClusterForPod(ctx, pod);
  } catch (const std::exception&) {
    throw Wrap("unable to fetch cluster for pod");
  }
  std::string document;
  try {
    document =
        SidecarConfigJSON(ctx, resource_id, project_id, ApplicationDatabaseName(cluster), pod);
  } catch (const std::exception&) {
    throw Wrap("unable to build sidecar configuration for pod");
  }

  // A random value of 0.25 gives a pause of 1.25 s, which spreads out the container restarts that
  // a new image causes. The pause comes after everything that is read or computed, so pods that
  // are skipped or fail earlier cost no waiting.
  Duration pause = std::chrono::seconds(1) +
                   std::chrono::duration_cast<Duration>(std::chrono::duration<double>(random_()));
  // If the sleep was cut short because the context ended, this throws and no patch is sent during
  // shutdown.
  if (!clock_.SleepFor(ctx, pause)) ctx.ThrowIfDone();

  // Only what changes: the container's image (containers merge by name) and
  // the annotation.
  Json patch = {
      {"metadata",
       {{"annotations", {{webhook.agent_config_projected_volume_annotation, document}}}}},
      {"spec", {{"containers", Json::array({{{"name", agent->name}, {"image", agent_image_}}})}}}};
  // The strategic merge type matters: a plain JSON merge patch would replace the whole container
  // list with this single entry. The image is one of the few pod spec fields that Kubernetes lets
  // change on an existing pod, so the volumes and mounts from the injection stay as they were.
  client_.Patch(ctx, raw, platform::kube::PatchType::kStrategicMerge, patch);
}

void InjectWebhook::UpdateAgents(const Context& ctx) const {
  const config::WebhookConfiguration& webhook = cfg_.webhook;
  // The same selector that admission uses, so the pass looks at pods that Handle would have
  // selected. A parse error leaves the function before anything is listed.
  platform::kube::meta::Selector selector =
      platform::kube::meta::Selector::Parse(webhook.cluster_selector);
  std::vector<Json> pods =
      reader_.List(ctx, {"", "v1", "Pod"},
                   platform::kube::ListFilter{.namespace_ = webhook.cluster_namespace,
                                              .label_selector = selector.String()});
  std::vector<std::string> failures;
  for (const Json& pod : pods) {
    // Checked before each pod, so a cancelled pass stops instead of walking through the remaining
    // pods.
    ctx.ThrowIfDone();
    try {
      UpdateAgent(ctx, pod);
    } catch (const std::exception& e) {
      // An error caused by the cancellation itself ends the pass here; it is not recorded as a
      // failure of this pod.
      ctx.ThrowIfDone();
      std::string name = platform::kube::NameOf(pod), ns = platform::kube::NamespaceOf(pod);
      log::Error().Str("name", name).Str("namespace", ns).Err(e).Msg("failed to update agent");
      failures.push_back(fmt::format("{}/{}: {}", ns, name, e.what()));
    }
  }
  // With two failures among five listed pods the text reads "2 of 5 pods not updated: ns/a: ...;
  // ns/b: ...". The total also counts pods that needed no update or had no agent.
  if (!failures.empty()) {
    std::string text;
    for (const std::string& f : failures) text += (text.empty() ? "" : "; ") + f;
    throw Error(fmt::format("{} of {} pods not updated: {}", failures.size(), pods.size(), text));
  }
}

std::string DiscoverAgentImage(const Context& ctx, platform::kube::Reader& reader,
                               const config::WebhookConfiguration& webhook) {
  Json object = reader.Get(ctx, {"apps", "v1", "Deployment"},
                           {webhook.deployment_namespace, webhook.deployment_name});
  auto deployment = platform::kube::meta::DecodeObject<apis::core::Deployment>(object);
  std::string image;
  // Only the template's regular containers are searched. A missing container and one with an empty
  // image lead to the same error below.
  for (const auto& c : deployment.spec.template_.spec.containers) {
    if (c.name == webhook.deployment_container_name) {
      image = c.image;
      break;
    }
  }
  if (image.empty()) {
    throw Error(fmt::format("could not find agent container in deployment {}/{}",
                            webhook.deployment_namespace, webhook.deployment_name));
  }
  log::Debug().Str("image", image).Msg("discovered agent image");
  return image;
}

namespace {

// Works in two steps: the constructor checks the settings and builds the parts, and Start sets
// them running. If the constructor throws, ~Service does not run and only the members built so far
// are destroyed, which is enough because no refresh thread exists yet.
class Service : public WebhookService {
 public:
  Service(const Context& ctx, const config::AgentConfiguration& cfg, const KubernetesStack& kube)
      : run_(WithCancel(ctx)) {
    CheckLocalDSN(cfg.container.local_dsn);
    platform::webhook::Server::Options options;
    // A port of 0 and an empty certificate directory mean "not configured" and leave the server's
    // defaults in place.
    if (cfg.webhook.port != 0) options.port = cfg.webhook.port;
    if (!cfg.webhook.certificate_dir_path.empty()) {
      options.cert_dir = cfg.webhook.certificate_dir_path;
    }
    log::Info().Str("cert_dir", options.cert_dir).Msg("webhook certificate directory set");
    server_ = std::make_unique<platform::webhook::Server>(options);

    if (!kube.rest || !kube.mapper || !kube.scheme) {
      throw Error("the webhook needs Kubernetes access, and the agent has none");
    }
    manager_ = std::make_unique<platform::kube::Manager>(
        kube.rest, kube.mapper,
        platform::kube::ManagerOptions{
            .scheme = kube.scheme, .logger = log::Default().With("service", "controller_manager")});
    // The manager has not been started at this point, so the image must come from the uncached
    // reader.
    std::string image = DiscoverAgentImage(ctx, manager_->api_reader(), cfg.webhook);
    // The handler keeps references to the manager's reader and client, so the manager must outlive
    // it.
    webhook_ = std::make_unique<InjectWebhook>(cfg, std::move(image), manager_->api_reader(),
                                               manager_->client());
    path_ = cfg.webhook.path;
    update_agents_ = cfg.webhook.update_agents;
  }
  // Also runs after an explicit Shutdown, so the steps there have to tolerate being repeated.
  ~Service() override { Shutdown(); }

  void Start() {
    log::Debug().Str("path", path_).Msg("starting webhook server");
    // The server's callback holds a plain pointer into `webhook_`. Members are destroyed in
    // reverse order, `webhook_` before `server_`, so the server has to be shut down before
    // destruction reaches them.
    const InjectWebhook* webhook = webhook_.get();
    server_->Register(path_, [webhook](const Context& ctx, const AdmissionRequest& request) {
      return webhook->Handle(ctx, request);
    });
    manager_->Start(run_);
    if (update_agents_) {
      // Runs on its own thread because of the pauses: 100 outdated pods take at least 100 s, which
      // would otherwise delay serving. An exception that left the thread function would terminate
      // the process, hence the handler inside; after a cancellation it stays silent.
      refresh_ = std::jthread([this] {
        try {
          webhook_->UpdateAgents(run_);
          log::Info().Msg("successfully updated agents");
        } catch (const std::exception& e) {
          if (!run_.Done()) log::Error().Err(e).Msg("failed to update agents");
        }
      });
    }
    // A failure to serve does not stop the refresh or the manager, and Initialize still returns
    // the service.
    try {
      server_->Start(run_, [] { log::Error().Msg("webhook server failed"); });
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("webhook server failed");
    }
  }

  int port() const override { return server_->port(); }
  const InjectWebhook& webhook() const override { return *webhook_; }

  // The order matters. Cancelling first wakes a refresh that is pausing, so the join does not wait
  // for the rest of the pass. The manager goes last because the handler and the refresh use its
  // reader and client.
  void Shutdown() override {
    run_.Cancel();
    if (refresh_.joinable()) refresh_.join();
    server_->Shutdown();
    manager_->Shutdown();
  }

 private:
  // Declared first and so destroyed last, because the refresh thread and the parts started with it
  // refer to it.
  CancelableContext run_;
  std::unique_ptr<platform::webhook::Server> server_;
  std::unique_ptr<platform::kube::Manager> manager_;
  std::unique_ptr<InjectWebhook> webhook_;
  std::string path_;
  bool update_agents_ = false;
  // Declared last so that it is destroyed first: a std::jthread joins in its destructor, while the
  // members its function uses still exist.
  std::jthread refresh_;
};

}  // namespace

std::unique_ptr<WebhookService> Initialize(const Context& ctx,
                                           const config::AgentConfiguration& cfg,
                                           const KubernetesStack& kube) {
  if (!cfg.webhook.enabled) {
    log::Info().Msg("webhook server is disabled");
    return nullptr;
  }
  log::Debug().Msg("setting up webhook server");
  std::unique_ptr<Service> service;
  // Covers construction only. The error is logged and passed on, so a null result means "disabled"
  // and never "failed".
  try {
    service = std::make_unique<Service>(ctx, cfg, kube);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to set up webhook server");
    throw;
  }
  // Called once the object is complete, because the refresh thread captures `this`. If it throws,
  // the local pointer destroys the service, which shuts down whatever was already started.
  service->Start();
  return service;
}

}  // namespace sentrel::kube::webhook
