/*
 * Polls Kubernetes for Postgres `Cluster` and `MVKGroup` objects and turns the eligible ones into
 * ingestion records on a channel. `Start` settles which kinds are served and whether groups carry
 * a global uuid, then launches `Run`, where `HandleClusters` and `HandleMVK` take turns. Both
 * handlers follow one path: list, drop managed objects, resolve the ids through `IdSource`, build
 * the metadata, send. Clusters are decoded into a struct, while groups stay raw JSON, read through
 * helpers that turn missing or mistyped fields into zero values. The task reads what `Start` chose
 * without a lock, so those members must not change once it runs.
 */
#include "inventory/kubernetes_provider.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <set>

#include "apis/postgres/keys.h"
#include "apis/postgres/register.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "config/domains.h"
#include "config/validation.h"
#include "inventory/mvk_phase.h"
#include "log/log.h"
#include "platform/kube/builder.h"
#include "platform/kube/errors.h"
#include "platform/kube/meta/label_selector.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

using json::Json;
using platform::kube::GroupVersionKind;

// Reported for the nodes of both kinds; the port is not read from the objects.
constexpr int32_t kPostgresPort = 5432;

const GroupVersionKind kPodKind{"", "v1", "Pod"};
const GroupVersionKind kCRDKind{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};

GroupVersionKind MVKGroupKind() {
  return {std::string(config::kDistributedOperatorGroup), std::string(config::kMVKGroupVersion),
          std::string(config::kMVKGroupKind)};
}

// Key of the label that marks a `Cluster` as part of a distributed group; `HandleClusters` tests
// for its presence.
std::string DistributedGroupLabel() {
  return std::string(config::kDistributedOperatorLabelDomain) + "/group";
}

// Satisfies the controller builder, which wants a reconciler. Changes to objects trigger no report
// from here; the poll task does all the reporting.
class NoopReconciler : public platform::kube::Reconciler {
 public:
  platform::kube::Result Reconcile(const Context&, const platform::kube::Request&) override {
    return {};
  }
};

// The member `key` of `object`, or null.
const Json* Member(const Json* object, std::string_view key) {
  // Accepting null and non-objects lets lookups chain without a check at each step. The result
  // points into `object`, so it is valid only while that document lives unchanged.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Follows `keys` one level at a time and gives null at the first one missing. Each key is matched
// whole, so a key that itself contains dots works. A field present with a JSON null is found, not
// missing: the result is then a non-null pointer to a null value, and callers still have to check
// the type.
const Json* Path(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* cur = &object;
  for (std::string_view key : keys) {
    cur = Member(cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Joins the keys for log messages: {"spec", "imageName"} becomes "spec.imageName".
std::string PathText(std::initializer_list<std::string_view> keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// Reads of the unstructured group: a missing field gives the zero value
// silently, a field of another type the zero value and a warning.
class GroupReader {
 public:
  // In bytes of the dumped JSON, before the "..." is added.
  static constexpr size_t kMaxLoggedValue = 64;

  // Keeps a reference to the group, so the reader must not outlive it; the name is only used to
  // label warnings.
  GroupReader(const Json& group, std::string name) : group_(group), name_(std::move(name)) {}

  int64_t Int(std::initializer_list<std::string_view> keys, const char* msg) const {
    const Json* v = Path(group_, keys);
    if (v == nullptr) return 0;
    // A quoted number such as "3" is a string here: it is not converted but gives 0 and a warning.
    // An explicit null takes the same path, since `Path` does find it.
    if (!v->is_number_integer()) {
      Warn(keys, "int64", *v, msg);
      return 0;
    }
    return v->get<int64_t>();
  }
  std::string Text(std::initializer_list<std::string_view> keys, const char* msg) const {
    const Json* v = Path(group_, keys);
    if (v == nullptr) return "";
    if (!v->is_string()) {
      Warn(keys, "string", *v, msg);
      return "";
    }
    return v->get<std::string>();
  }

 private:
  void Warn(std::initializer_list<std::string_view> keys, const char* want, const Json& v,
            const char* msg) const {
    // The value comes from outside: only its start goes into the log.
    std::string value = v.dump();
    // A dump of 64 bytes is logged whole; one of 65 becomes its first 64 followed by "...".
    if (value.size() > kMaxLoggedValue) value = value.substr(0, kMaxLoggedValue) + "...";
    log::Warn()
        .Err(fmt::format("{} accessor error: {} is of the type {}, expected {}", PathText(keys),
                         value, v.type_name(), want))
        .Str("mvkgroup", name_)
        .Msg(msg);
  }

  const Json& group_;
  std::string name_;
};

// An absent request is reported as "0". The group path differs: there `GroupReader::Text` leaves
// an absent cpu or memory as empty text.
std::string QuantityText(const apis::core::ResourceList& list, const std::string& name) {
  auto it = list.find(name);
  return it == list.end() ? "0" : it->second.String();
}

// A missing label, a label that is not a string and a label with empty text all give "". The
// callers rely on this to treat each of them as "no id".
std::string LabelValue(const Json& labels, const std::string& key) {
  const Json* v = Member(&labels, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// The order of the tests matters: "vtl-postgres-advanced" also contains "postgres", so it has to
// be tried before the "postgresql" line or it would be reported as that. The search is
// case-sensitive and covers the whole reference, so a match in the registry or path counts as much
// as one in the image name.
std::string GuessPGTypeFromImage(std::string_view image) {
  auto has = [&](std::string_view s) { return image.find(s) != std::string_view::npos; };
  if (has("vtl-postgres-advanced") || has("quon")) return "quon";
  if (has("postgresql") || has("postgres")) return "postgresql";
  if (has("korrin") || has("krn")) return "korrin";
  return "unknown";
}

namespace {

// The version of a tag: the longest prefix of digits and dots; its first
// number the major, its second (0 when absent) the minor.
std::string VersionFromTag(std::string_view tag) {
  // Traced: "16.4-1" has the prefix "16.4" and gives "16.4"; "17-bullseye" gives "17.0"; "16.4.2"
  // gives "16.4", as anything after the second number is ignored; "latest" has an empty prefix and
  // gives "".
  size_t n = 0;
  while (n < tag.size() && ((tag[n] >= '0' && tag[n] <= '9') || tag[n] == '.')) ++n;
  std::string_view prefix = tag.substr(0, n);
  if (prefix.empty() || prefix[0] == '.') return "";
  // Succeeds only when the whole piece is consumed and fits 64 bits, so an overlong run of digits
  // makes the version empty instead of wrapping round.
  auto number = [](std::string_view s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  size_t dot = prefix.find('.');
  uint64_t major = 0, minor = 0;
  if (!number(prefix.substr(0, dot), major)) return "";
  if (dot != std::string_view::npos) {
    std::string_view rest = prefix.substr(dot + 1);
    std::string_view second = rest.substr(0, rest.find('.'));
    // An empty second piece, as in "16.", leaves the minor at 0 and is not an error.
    if (!second.empty() && !number(second, minor)) return "";
  }
  return fmt::format("{}.{}", major, minor);
}

}  // namespace

std::string PGVersionFromImageTag(std::string_view image) {
  // The digest has to go first: it contains a colon of its own ("@sha256:..."), which the `rfind`
  // below would otherwise take for the start of the tag.
  bool digest = false;
  if (size_t at = image.find('@'); at != std::string_view::npos) {
    image = image.substr(0, at);
    digest = true;
  }
  std::string_view tag;
  size_t colon = image.rfind(':');
  // A colon followed by a slash belongs to a registry port. In "host:5000/postgres" the last colon
  // precedes "/postgres", so the image has no tag; in "host:5000/postgres:16.4" the last colon
  // does start one.
  if (colon != std::string_view::npos && image.find('/', colon) == std::string_view::npos) {
    tag = image.substr(colon + 1);
  } else if (digest) {
    // With a digest but no tag, nothing tells the version, and "latest" would be wrong because the
    // digest pins one image.
    return "";
  } else {
    tag = "latest";
  }
  return VersionFromTag(tag);
}

std::string GuessPGVersion(const apis::postgres::Cluster& cluster) {
  // The catalogue names just a major, so 16 passes through `VersionFromTag` as "16" and comes out
  // as "16.0", the same form the tag paths give.
  if (cluster.spec.image_catalog_ref) {
    return VersionFromTag(std::to_string(cluster.spec.image_catalog_ref->major));
  }
  // The image the operator reports in the status wins over the one asked for in the spec. If its
  // tag has no version the result is empty; the spec is not tried as a second chance.
  if (!cluster.status.image.empty()) return PGVersionFromImageTag(cluster.status.image);
  return PGVersionFromImageTag(cluster.spec.image_name);
}

// What both handlers pass to the id resolvers, so that decoded clusters and raw groups share the
// same rules. `labels` is a reference: the JSON it names must outlive this object, which is why
// the handlers keep their own local copy for the whole loop step.
struct KubernetesProvider::IdSource {
  std::string name;
  std::string namespace_;
  std::string uid;
  const Json& labels;
};

KubernetesProvider::KubernetesProvider(std::string project_id, std::string location_id,
                                       config::KubernetesConfiguration config,
                                       platform::kube::Manager& manager,
                                       std::string managed_by_label, Clock& clock)
    : project_id_(std::move(project_id)),
      location_id_(std::move(location_id)),
      config_(std::move(config)),
      manager_(manager),
      managed_by_label_(std::move(managed_by_label)),
      clock_(clock) {}

// The task uses `this`, so it must have ended before the members are destroyed. The join in
// `std::jthread`'s own destructor would not be enough: `Run` watches the Context, not a stop
// token, and needs the cancel that `Shutdown` sends.
KubernetesProvider::~KubernetesProvider() { Shutdown(); }

std::shared_ptr<workpool::ItemChannel> KubernetesProvider::Start(const Context& ctx) {
  // `Shutdown` does not reset `run_`, so a provider that was stopped cannot be started again
  // either.
  if (run_) throw Error("k8s provider already started");
  if (std::string problem =
          config::IntervalProblem("provider.k8s.poll_interval", config_.poll_interval);
      !problem.empty()) {
    throw Error(problem);
  }
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  // The parsed selector is thrown away; the polls pass the text itself. Parsing it here makes a
  // bad selector fail the start instead of showing up as a logged list error on every poll.
  try {
    platform::kube::meta::Selector::Parse(config_.cluster_selector);
  } catch (const std::exception&) {
    throw Wrap("failed to parse cluster_selector");
  }

  auto& mapper = manager_.mapper();
  // Any exception from the first lookup leads to the second group, not just an answer that the
  // kind is unknown. `community_` is remembered because `HandleClusters` filters group members
  // only for the other operator.
  try {
    mapper.RESTMapping(ctx, apis::postgres::kCommunityGroup, "Cluster", {"v1"});
    cluster_kind_ = {std::string(apis::postgres::kCommunityGroup), "v1", "Cluster"};
    community_ = true;
  } catch (const std::exception&) {
    log::Info().Msg("could not discover CNPG Cluster resource, trying closed source version");
    const std::string group = "postgresql." + std::string(apis::postgres::kOperatorDomain);
    mapper.RESTMapping(ctx, group, "Cluster", {"v1"});  // throws: the provider does not start
    cluster_kind_ = {group, "v1", "Cluster"};
    community_ = false;
  }
  platform::kube::ControllerBuilder(manager_)
      .Named("external-cluster-reconciler")
      .For(cluster_kind_)
      .Owns(kPodKind)
      .Complete(ctx, std::make_shared<NoopReconciler>());

  // Unlike the cluster kind, this one is optional: a failed lookup only turns group reporting off,
  // and it stays off until a new provider is started, since no poll looks again.
  try {
    mapper.RESTMapping(ctx, config::kDistributedOperatorGroup, config::kMVKGroupKind,
                       {std::string(config::kMVKGroupVersion)});
    log::Info().Msg("discovered mvk custom resource, enabling mvk");
    mvk_enabled_ = true;
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("error fetching mvk resource, disabling mvk support");
    mvk_enabled_ = false;
  }
  if (mvk_enabled_) {
    platform::kube::ControllerBuilder(manager_)
        .Named("external-mvkgroup-reconciler")
        .For(MVKGroupKind())
        .Complete(ctx, std::make_shared<NoopReconciler>());
  }
  global_node_group_ = DetectGlobalNodeGroupSupport(ctx);

  // Set after the steps above that can throw, so a failed discovery leaves `run_` empty and no
  // task behind. The task gets its own copies of the Context and the channel pointer, so the
  // channel lives as long as either the task or the caller holds it.
  run_ = WithCancel(ctx);
  task_ = std::jthread([this, run = *run_, channel] { Run(run, channel); });
  return channel;
}

void KubernetesProvider::Shutdown() {
  // The cancel must come before the join, which would otherwise wait until the Context given to
  // `Start` ends. Both checks make the call harmless before `Start` and when repeated, as happens
  // when the destructor follows an explicit call.
  if (run_) run_->Cancel();
  if (task_.joinable()) task_.join();
}

bool KubernetesProvider::DetectGlobalNodeGroupSupport(const Context& ctx) {
  // Kubernetes names a CRD "<plural resource>.<group>", so the name can be built without listing.
  const std::string name =
      std::string(config::kMVKGroupResource) + "." + std::string(config::kDistributedOperatorGroup);
  Json crd;
  try {
    crd = manager_.api_reader().Get(ctx, kCRDKind, {"", name});
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to get MVKGroup CRD for feature detection");
    // A failure here counts as "not supported": groups are then identified by name and uid for the
    // life of this provider, because the answer is not looked up again.
    return false;
  }
  const Json* versions = Path(crd, {"spec", "versions"});
  if (versions == nullptr || !versions->is_array()) return false;
  // One version whose schema declares the uuid field is enough, whether or not it is the version
  // that `MVKGroupKind` lists. The schema only shows that the field can exist; `HandleMVK` still
  // has to check each group for a value.
  for (const Json& version : *versions) {
    if (Path(version, {"schema", "openAPIV3Schema", "properties", "status", "properties", "MVK",
                       "properties", "globalNodeGroup", "properties", "uuid"}) != nullptr) {
      return true;
    }
  }
  return false;
}

void KubernetesProvider::Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel) {
  Ticker ticker(config_.poll_interval, clock_);
  // The body runs before the first wait, so the first poll does not sit out an interval. A failed
  // list does not end the loop: the handlers return false only when the Context has ended or a
  // send fails.
  do {
    if (!HandleClusters(ctx, *channel)) return;
    if (!HandleMVK(ctx, *channel)) return;
  } while (ticker.Wait(ctx));
}

bool KubernetesProvider::IsManaged(const Json& labels) const {
  // Only the presence of the key counts; its value is not looked at, so a label set to "false"
  // still marks the object as managed.
  return !managed_by_label_.empty() && Member(&labels, managed_by_label_) != nullptr;
}

std::string KubernetesProvider::ResolveProjectID(const IdSource& o) const {
  const auto& c = config_.project_id_configuration;
  if (!c) return project_id_;
  // A missing label gives an empty text and so leaves the object out. It does not fall back to
  // `project_id_`, which would file the object under a project nobody chose for it.
  if (c->mode == "label") return LabelValue(o.labels, c->label);
  if (c->mode == "static") return c->id;
  if (c->mode == "namespace") return o.namespace_;
  return project_id_;  // "inherit" and every other mode
}

std::string KubernetesProvider::ResolveResourceID(const IdSource& o) const {
  const auto& c = config_.resource_id_configuration;
  // Name and uid together: an object deleted and created again under the same name gets a new uid
  // and with it a new id.
  std::string name_uid = o.name + "-" + o.uid;
  if (!c) return name_uid;
  if (c->mode == "label") return LabelValue(o.labels, c->label);
  if (c->mode == "static") return c->id;
  if (c->mode == "namespace") return o.namespace_;
  if (c->mode == "label_or_uid") {
    std::string value = LabelValue(o.labels, c->label);
    if (!value.empty()) return value;
    // The handlers drop managed objects before they resolve ids, so on their path the fallback is
    // `name_uid`. The empty result matters for a caller that has not filtered: a managed object
    // without the label then gets no made-up id.
    return IsManaged(o.labels) ? "" : name_uid;
  }
  return name_uid;  // "uid" and every other mode
}

void KubernetesProvider::LogClusterSkipped(std::string_view field,
                                           const std::optional<config::IDConfiguration>& config,
                                           std::string_view name) const {
  // Without a configuration the mode and label to log do not exist. A project id can then be empty
  // only because `project_id_` is, which holds for every object alike and would give a warning for
  // each one on each poll.
  if (!config) return;
  log::Warn()
      .Str("cluster", name)
      .Str("field", field)
      .Str("mode", config->mode)
      .Str("label", config->label)
      .Msgf("skipping cluster ingestion: {} resolved to empty", field);
}

// Builds one wrapper for the cluster and one node entry for each instance name in the status. A
// cluster whose status names no instance yet still gives a wrapper, with no nodes in it.
pb::ApplianceClusterWrapperMetadata KubernetesProvider::ClusterMetadata(
    const apis::postgres::Cluster& cluster, const std::string& resource_id) const {
  const auto& spec = cluster.spec;
  const auto& status = cluster.status;
  pb::ApplianceClusterWrapperMetadata out;
  out.set_cluster_id(resource_id);
  out.set_cluster_name(cluster.metadata.name);
  out.set_arch_id("psr");
  out.set_status(status.phase);
  out.set_soft_deleted(false);

  std::string pg_type = GuessPGTypeFromImage(spec.image_name);
  std::string pg_version = GuessPGVersion(cluster);
  std::string db_name, db_user;
  if (spec.bootstrap) {
    if (spec.bootstrap->initdb) {
      db_name = spec.bootstrap->initdb->database;
      db_user = spec.bootstrap->initdb->owner;
    }
    // Runs after `initdb`, so if both are present the recovery values win, even when they are
    // empty.
    if (spec.bootstrap->recovery) {
      db_name = spec.bootstrap->recovery->database;
      db_user = spec.bootstrap->recovery->owner;
    }
  }
  // A set, because it is asked once for each instance in the loop below. No "healthy" entry in the
  // status leaves it empty, and then no node is writable.
  std::set<std::string> healthy;
  if (auto it = status.instances_status.find("healthy"); it != status.instances_status.end()) {
    healthy.insert(it->second.begin(), it->second.end());
  }
  for (const std::string& instance : status.instance_names) {
    pb::ApplianceClusterMetadata* node = out.add_appliance_cluster_metadata();
    node->set_location_id(location_id_);
    node->set_pg_type(pg_type);
    node->set_pg_version(pg_version);
    // The count comes from the spec and the entries from the status, so the two can differ, for
    // example while the cluster is being scaled.
    node->set_nodes(static_cast<int32_t>(spec.instances));
    node->set_cpu(QuantityText(spec.resources.requests, "cpu"));
    node->set_ram(QuantityText(spec.resources.requests, "memory"));
    node->set_storage_size(spec.storage.size);
    node->set_db_port(kPostgresPort);
    node->set_db_name(db_name);
    node->set_db_username(db_user);
    node->set_last_successful_backup(status.last_successful_backup);
    node->set_db_host(status.write_service);
    node->set_status(status.phase);
    node->set_node_id(instance);
    auto reported = status.instances_reported_state.find(instance);
    // Takes both signals: the instance must report itself primary and be listed as healthy. An
    // instance with no reported state counts as not writable.
    node->set_writable(reported != status.instances_reported_state.end() &&
                       reported->second.is_primary && healthy.count(instance) != 0);
  }
  return out;
}

bool KubernetesProvider::HandleClusters(const Context& ctx, workpool::ItemChannel& channel) {
  std::vector<Json> clusters;
  try {
    clusters = manager_.client().List(ctx, cluster_kind_,
                                      {config_.namespace_, config_.cluster_selector, {}});
  } catch (const std::exception& e) {
    // An error caused by the end of the Context is part of stopping and is not logged. Other
    // errors leave `clusters` empty, so the loop is skipped and the poll goes on to the groups.
    if (ctx.Done()) return false;
    log::Error().Err(e).Msg("error fetching clusters");
  }
  const std::string group_label = DistributedGroupLabel();
  for (const Json& object : clusters) {
    apis::postgres::Cluster cluster;
    try {
      cluster = platform::kube::meta::DecodeObject<apis::postgres::Cluster>(object);
    } catch (const std::exception& e) {
      // One object that cannot be decoded costs only itself. Its name is read from the raw JSON
      // because there is no decoded cluster to take it from.
      log::Error()
          .Str("cluster", platform::kube::MetaText(object, "name"))
          .Err(e)
          .Msg("error decoding cluster");
      continue;
    }
    const Json* labels_json = Path(object, {"metadata", "labels"});
    // An object without labels gets an empty object, so the label checks below need no null case.
    const Json labels = labels_json ? *labels_json : Json::object();
    if (IsManaged(labels)) continue;
    // Members of a distributed group are left out here; `HandleMVK` reports groups as a whole. The
    // check does not apply to the community kind.
    if (!community_ && Member(&labels, group_label) != nullptr) continue;
    IdSource id{cluster.metadata.name, cluster.metadata.namespace_, cluster.metadata.uid, labels};
    std::string project = ResolveProjectID(id);
    if (project.empty()) {
      LogClusterSkipped("project_id", config_.project_id_configuration, id.name);
      continue;
    }
    std::string resource = ResolveResourceID(id);
    if (resource.empty()) {
      LogClusterSkipped("resource_id", config_.resource_id_configuration, id.name);
      continue;
    }
    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(std::string(kK8sClusterType));
    ingestion->set_id(resource);
    *ingestion->mutable_metadata()->mutable_appliance_cluster_metadata() =
        ClusterMetadata(cluster, resource);
    // The record must be complete before this line, because the receiver shares it afterwards.
    // False ends the whole poll, not just this object.
    if (!channel.Send(ctx, ProjectScopedIngestion{project, std::move(ingestion), nullptr})) {
      return false;
    }
  }
  return !ctx.Done();
}

// Appends the nodes of one group. Their names are computed, not listed: a group "g" with 2
// instances and 1 witness gives g-1, g-2 and g-3, with the node ids g-1-1, g-2-1 and g-3-1 and the
// shared host g-proxy. The status is used only to decide which of them are writable.
void KubernetesProvider::AddMVKGroupNodes(const Json& group, const std::string& status,
                                          pb::ApplianceClusterWrapperMetadata& out) const {
  const std::string name = platform::kube::MetaText(group, "name");
  GroupReader r(group, name);
  int64_t instances = r.Int({"spec", "instances"}, "failed to extract instances field");
  int64_t witnesses =
      r.Int({"spec", "witnessInstances"}, "failed to extract witnessInstances field");
  std::string image = r.Text({"spec", "imageName"}, "failed to extract imageName field");
  std::string cpu =
      r.Text({"spec", "tqs", "resources", "requests", "cpu"}, "failed to extract cpu field");
  std::string memory =
      r.Text({"spec", "tqs", "resources", "requests", "memory"}, "failed to extract memory field");
  std::string storage =
      r.Text({"spec", "tqs", "storage", "size"}, "failed to extract storage size field");
  std::string db_name =
      r.Text({"spec", "mvk", "databaseName"}, "failed to extract database name field");
  std::string db_owner =
      r.Text({"spec", "mvk", "ownerName"}, "failed to extract database owner field");

  std::string pg_type = GuessPGTypeFromImage(image);
  std::string pg_version = PGVersionFromImageTag(image);
  // A missing `imageName` ends here too: empty text has no tag, counts as "latest" and holds no
  // number. The group is still reported, with an empty version.
  if (pg_version.empty()) {
    log::Warn()
        .Err(fmt::format("no version in the tag of image {}", Quote(image)))
        .Str("mvkgroup", name)
        .Str("imageName", image)
        .Msg("failed to parse postgres version from image tag");
  }

  // Node name to kind. A name listed twice keeps its last kind, and an unreadable kind is stored
  // as "", which fails the "data" test below.
  std::map<std::string, std::string> node_kinds;
  if (const Json* nodes = Path(group, {"status", "nodes"}); nodes && nodes->is_array()) {
    for (const Json& node : *nodes) {
      const Json* node_name = Member(&node, "node_name");
      if (node_name == nullptr || !node_name->is_string() || node_name->get<std::string>().empty())
        continue;
      const Json* kind = Member(&node, "node_kind_name");
      node_kinds[node_name->get<std::string>()] =
          kind != nullptr && kind->is_string() ? kind->get<std::string>() : "";
    }
  }
  std::set<std::string> healthy;
  if (const Json* list = Path(group, {"status", "TQS", "clusterStatus"});
      list && list->is_array()) {
    for (const Json& entry : *list) {
      const Json* cname = Member(&entry, "name");
      const Json* phase = Member(&entry, "phase");
      if (cname == nullptr || !cname->is_string() || cname->get<std::string>().empty()) continue;
      if (phase != nullptr && phase->is_string() &&
          phase->get<std::string>() == kClusterHealthyStatus) {
        healthy.insert(cname->get<std::string>());
      }
    }
  }

  // Bounded by what the object says, but never more than a group can hold.
  constexpr int64_t kMaxNodes = 1000;
  // A negative sum gives no nodes and a sum of 5000 gives 1000. The bound also keeps the cast to
  // int32_t below within range.
  int64_t count = std::clamp<int64_t>(instances + witnesses, 0, kMaxNodes);
  for (int64_t i = 1; i <= count; ++i) {
    std::string node_name = fmt::format("{}-{}", name, i);
    pb::ApplianceClusterMetadata* node = out.add_appliance_cluster_metadata();
    node->set_location_id(location_id_);
    node->set_pg_type(pg_type);
    node->set_pg_version(pg_version);
    node->set_nodes(static_cast<int32_t>(count));
    node->set_cpu(cpu);
    node->set_ram(memory);
    node->set_storage_size(storage);
    node->set_db_port(kPostgresPort);
    node->set_node_id(node_name + "-1");
    node->set_db_host(name + "-proxy");
    node->set_db_name(db_name);
    node->set_db_username(db_owner);
    node->set_mvk_group_id(name);
    node->set_mvk_group_name(name);
    node->set_cluster_resource_id(name);
    node->set_cluster_resource_name(name);
    node->set_status(status);
    auto kind = node_kinds.find(node_name);
    // The computed name must appear in both status lists. A witness can be healthy, but its kind
    // is not "data", so it is not writable.
    node->set_writable(healthy.count(node_name) != 0 && kind != node_kinds.end() &&
                       kind->second == "data");
  }
}

bool KubernetesProvider::HandleMVK(const Context& ctx, workpool::ItemChannel& channel) {
  if (!mvk_enabled_) return !ctx.Done();
  std::vector<Json> groups;
  try {
    groups = manager_.client().List(ctx, MVKGroupKind(),
                                    {config_.namespace_, config_.cluster_selector, {}});
  } catch (const std::exception& e) {
    if (ctx.Done()) return false;
    log::Error().Err(e).Msg("error fetching mvkgroups");
  }
  for (const Json& group : groups) {
    const Json* labels_json = Path(group, {"metadata", "labels"});
    const Json labels = labels_json ? *labels_json : Json::object();
    if (IsManaged(labels)) continue;
    IdSource id{platform::kube::MetaText(group, "name"),
                platform::kube::MetaText(group, "namespace"),
                platform::kube::MetaText(group, "uid"), labels};
    // The id of the cluster the group belongs to, kept apart from the record's own id, which
    // `ResolveResourceID` gives below. Two groups with the same global uuid share this
    // `cluster_id`.
    std::string cluster_id, cluster_name;
    if (global_node_group_) {
      const Json* uuid = Path(group, {"status", "MVK", "globalNodeGroup", "uuid"});
      std::string value = uuid && uuid->is_string() ? uuid->get<std::string>() : "";
      // Sending now under a name-based id would file the group under a cluster id that changes
      // once the uuid appears. It is looked at again on the next poll.
      if (value.empty()) {
        log::Debug()
            .Str("mvkgroup", id.name)
            .Msg("globalNodeGroup UUID not yet available, deferring ingestion");
        continue;
      }
      cluster_id = cluster_name = value;
    } else {
      cluster_id = id.name + "-" + id.uid;
      cluster_name = id.name;
    }
    std::string project = ResolveProjectID(id);
    if (project.empty()) {
      LogClusterSkipped("project_id", config_.project_id_configuration, id.name);
      continue;
    }
    std::string resource = ResolveResourceID(id);
    if (resource.empty()) {
      LogClusterSkipped("resource_id", config_.resource_id_configuration, id.name);
      continue;
    }
    const Json* phase = Path(group, {"status", "phase"});
    // A missing phase, or one that is not text, is passed on as empty text, so the mapping decides
    // what to report for it.
    std::string status = MapMVKClusterPhase(
        std::nullopt, phase && phase->is_string() ? phase->get<std::string>() : std::string());
    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(std::string(kK8sMVKGroupType));
    ingestion->set_id(resource);
    pb::ApplianceClusterWrapperMetadata& meta =
        *ingestion->mutable_metadata()->mutable_appliance_cluster_metadata();
    meta.set_cluster_id(cluster_id);
    meta.set_cluster_name(cluster_name);
    meta.set_arch_id("mvk");
    meta.set_status(status);
    meta.set_soft_deleted(false);
    AddMVKGroupNodes(group, status, meta);
    // Replaces the group name that `AddMVKGroupNodes` wrote into these two fields, so that the
    // nodes point at the same cluster id and name as the wrapper.
    for (auto& node : *meta.mutable_appliance_cluster_metadata()) {
      node.set_cluster_resource_id(cluster_id);
      node.set_cluster_resource_name(cluster_name);
    }
    if (!channel.Send(ctx, ProjectScopedIngestion{project, std::move(ingestion), nullptr})) {
      return false;
    }
  }
  return !ctx.Done();
}

}  // namespace sentrel::inventory
