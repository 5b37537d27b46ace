/*
 * Polls Kubernetes for the cluster wrappers of one namespace and sends a project-scoped ingestion
 * record for each wrapper that is new, changed or due for a refresh. Start registers a watch and
 * launches one task, which calls PollOnce on every tick. PollOnce gets the record's content from
 * WrapperMetadata, which adds one entry per database node through one of two builders, chosen by
 * architecture. The cache of resource versions links the passes: it is filled just before a send,
 * emptied for a wrapper whose delivery failed, and pruned after a complete pass.
 */
#include "inventory/appliance_provider.h"

#include <fmt/format.h>

#include <set>

#include "apis/agent/cluster_resource.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/ticker.h"
#include "config/validation.h"
#include "db/inspect/version.h"
#include "inventory/cluster_status_view.h"
#include "inventory/mvk_phase.h"
#include "log/log.h"
#include "platform/kube/builder.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

// Reported for every node; neither the spec nor the status is asked for a port.
constexpr int32_t kAppliancePostgresPort = 5432;
// Replaces whatever state a resource reports once its wrapper is marked as soft-deleted.
constexpr std::string_view kClusterDeletedStatus = "Cluster deleted";
// Where the platform keeps its ClusterResource objects.
constexpr const char* kClusterResourceNamespace = "default";

// Lets the manager watch the wrappers, so that its cached client lists them.
class ApplianceWrapperReconciler : public platform::kube::Reconciler {
 public:
  // Events need no work of their own, because the next poll compares resource versions and picks
  // up the change.
  platform::kube::Result Reconcile(const Context&, const platform::kube::Request&) override {
    return {};
  }
};

// A resource that is not requested is reported as "0", never as an empty text.
std::string ApplianceQuantityText(const apis::core::ResourceList& list, const std::string& name) {
  auto it = list.find(name);
  return it == list.end() ? "0" : it->second.String();
}

// The wrapper's resource `id` and its ClusterResource, or a failure.
struct ApplianceResourceData {
  // Points into the wrapper passed to the function below, so it is valid only while that wrapper
  // lives and its resource map is unchanged.
  const apis::agent::PGResource* resource = nullptr;
  apis::agent::ClusterResource cluster_resource;
};

// Fails in three ways: the id is not in the wrapper, its entry is empty, or the lookup of the
// ClusterResource throws. Both callers treat each of these as a reason to skip the one resource,
// unless the context has ended.
ApplianceResourceData ApplianceClusterResourceData(const Context& ctx,
                                                   platform::kube::Client& client,
                                                   const apis::agent::ClusterWrapper& wrapper,
                                                   const std::string& id) {
  auto it = wrapper.spec.pg_resources.find(id);
  if (it == wrapper.spec.pg_resources.end() || !it->second) {
    throw Error(
        fmt::format("pg resource {} not found in cluster wrapper {}", id, wrapper.metadata.name));
  }
  ApplianceResourceData out;
  out.resource = &*it->second;
  out.cluster_resource =
      client.Get<apis::agent::ClusterResource>(ctx, {kClusterResourceNamespace, id});
  return out;
}

}  // namespace

// The cache takes its lifetime from `config_`, not from the parameter, which has been moved from
// by then. `config_` must therefore stay declared before `cluster_cache_`.
ApplianceProvider::ApplianceProvider(config::ApplianceConfiguration config,
                                     platform::kube::Manager& manager, Clock& clock)
    : config_(std::move(config)),
      manager_(manager),
      clock_(clock),
      cluster_cache_(
          config_.refresh_interval,
          [](const std::string& uid) {
            // Expiry only logs here. The effect comes at the next poll, which finds no cached
            // version and sends the wrapper again although it has not changed.
            log::Debug().Str("uid", uid).Msg("expiring cache for cluster, will resend ingestion");
          },
          clock) {}

// The task uses `this`, so it has to be joined before the members are destroyed.
ApplianceProvider::~ApplianceProvider() { Shutdown(); }

std::shared_ptr<workpool::ItemChannel> ApplianceProvider::Start(const Context& ctx) {
  // `run_` stays set after Shutdown, so a provider can be started successfully only once.
  if (run_) throw Error("appliance provider already started");
  // Checked before anything is registered or stored, so a refused Start leaves the provider as it
  // was. An interval that is not positive would give the poll loop no pause.
  if (std::string problem =
          config::IntervalProblem("provider.appliance.poll_interval", config_.poll_interval);
      !problem.empty()) {
    throw Error(problem);
  }
  platform::kube::ControllerBuilder(manager_)
      .Named("appliance-clusterwrapper-reconciler")
      .For<apis::agent::ClusterWrapper>()
      .Complete(ctx, std::make_shared<ApplianceWrapperReconciler>());
  // With no buffer, each send waits until the receiver takes the record, so a slow receiver holds
  // back the poll and records do not pile up.
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  run_ = WithCancel(ctx);
  // The task gets its own copies of the context and the channel pointer, so the channel lives as
  // long as either the task or the caller needs it.
  task_ = std::jthread([this, run = *run_, channel] { Run(run, channel); });
  return channel;
}

// Cancelling comes first, because the task leaves its waits only when the context ends and the
// join would otherwise block. Without a Start there is nothing to do, and a second call finds the
// task already joined.
void ApplianceProvider::Shutdown() {
  if (run_) run_->Cancel();
  if (task_.joinable()) task_.join();
}

void ApplianceProvider::Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel) {
  log::Info()
      .Str("poll_interval", FormatDuration(config_.poll_interval))
      .Str("refresh_interval", FormatDuration(config_.refresh_interval))
      .Msg("starting appliance provider");
  Ticker ticker(config_.poll_interval, clock_);
  // The wait precedes the work, so the first list is made at the first tick and not at once. The
  // loop ends when the context does or when a pass returns false.
  while (ticker.Wait(ctx)) {
    if (!PollOnce(ctx, *channel)) return;
  }
}

// Returns false only to end the polling, that is when the context is done or a send fails. A
// failed list or a single bad wrapper returns or continues normally, so the next tick tries again.
bool ApplianceProvider::PollOnce(const Context& ctx, workpool::ItemChannel& channel) {
  std::vector<apis::agent::ClusterWrapper> wrappers;
  try {
    wrappers = manager_.client().List<apis::agent::ClusterWrapper>(ctx, {config_.namespace_});
  } catch (const std::exception& e) {
    // An error after cancellation is a result of the shutdown and is not logged as a failure.
    if (ctx.Done()) return false;
    log::Error().Err(e).Msg("error fetching clusters");
    return true;
  }
  // Collects every listed uid, including those of wrappers that are skipped or fail below.
  // Otherwise the pruning at the end would drop the cache entries of unchanged wrappers and they
  // would be sent again on every second poll.
  std::set<std::string> seen;
  for (const apis::agent::ClusterWrapper& wrapper : wrappers) {
    const std::string& uid = wrapper.metadata.uid;
    const std::string& name = wrapper.metadata.name;
    seen.insert(uid);
    // Kubernetes changes the resource version on each write to the object. A wrapper cached at
    // "41" and listed at "42" is sent, and one still at "41" is skipped. Only the wrapper's own
    // version counts, so a change confined to its resources waits for the entry to expire.
    if (auto version = cluster_cache_.Get(uid);
        version && *version == wrapper.metadata.resource_version) {
      continue;
    }
    pb::ApplianceClusterWrapperMetadata meta;
    try {
      // When this throws, the version has not been cached yet, so the wrapper is tried again at
      // the next poll.
      meta = WrapperMetadata(ctx, wrapper);
    } catch (const std::exception& e) {
      if (ctx.Done()) return false;
      log::Error()
          .Err(e)
          .Str("clusterWrapperID", name)
          .Msg("error generating appliance cluster metadata");
      continue;
    }
    // Must come before the send. The error callback can run as soon as the receiver has the
    // record, and storing the version afterwards would undo its removal and suppress the retry.
    cluster_cache_.Set(uid, wrapper.metadata.resource_version);

    auto ingestion = std::make_shared<pb::Ingestion>();
    ingestion->set_version(std::string(kIngestionVersion));
    ingestion->set_type(std::string(kApplianceClusterType));
    // The record is identified by the wrapper's name, while the cache uses the uid. A wrapper
    // deleted and created again under the same name has a new uid and is therefore sent.
    ingestion->set_id(name);
    *ingestion->mutable_metadata()->mutable_appliance_cluster_metadata() = std::move(meta);
    auto callbacks = std::make_shared<IngestionCallbacks>();
    // The uid and name are copied, since the references point into the list of this pass, which
    // may be gone when the callback runs. It also uses the provider's cache, so the provider must
    // outlive the records it has sent.
    callbacks->on_error = [this, uid, name](const Context&, const pb::IngestionResult*,
                                            const std::exception_ptr& error) {
      // Stays as it is when the failure carries no exception, or one that is not derived from
      // std::exception.
      std::string what = "unknown error";
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::Error()
          .Err(what)
          .Str("cluster", name)
          .Msg("error submitting ingestion, retrying next interval");
      // With its entry gone, the wrapper counts as new at the next poll even if its version is the
      // same.
      cluster_cache_.Remove(uid);
    };
    if (!channel.Send(ctx, ProjectScopedIngestion{wrapper.spec.project_id, std::move(ingestion),
                                                  std::move(callbacks)})) {
      return false;
    }
  }
  // Forgets wrappers that no longer exist. This is right only after the whole list has been
  // walked, because the early returns above leave `seen` incomplete.
  cluster_cache_.RetainOnly(seen);
  return !ctx.Done();
}

pb::ApplianceClusterWrapperMetadata ApplianceProvider::WrapperMetadata(
    const Context& ctx, const apis::agent::ClusterWrapper& wrapper) {
  pb::ApplianceClusterWrapperMetadata out;
  const std::string arch = wrapper.Architecture();
  out.set_cluster_id(wrapper.spec.cluster_id);
  out.set_cluster_name(wrapper.spec.cluster_name);
  out.set_arch_id(arch);
  out.set_status(wrapper.status.state);
  out.set_soft_deleted(wrapper.spec.soft_deleted);
  // Any other architecture yields a record with the wrapper's own fields and no nodes. An
  // exception from either builder passes through to PollOnce, which then sends nothing for this
  // wrapper.
  if (arch == "psr" || arch == "analytics") {
    AddOperatorClusterNodes(ctx, wrapper, out);
  } else if (arch == "oxu" || arch == "mvk") {
    AddGroupNodes(ctx, wrapper, out);
  }
  return out;
}

// Adds one entry per instance of each resource. Failing to read the statuses fails the whole
// wrapper, while trouble with one resource skips just that resource and the record goes out with
// the others.
void ApplianceProvider::AddOperatorClusterNodes(const Context& ctx,
                                                const apis::agent::ClusterWrapper& wrapper,
                                                pb::ApplianceClusterWrapperMetadata& out) {
  const std::string& wrapper_name = wrapper.metadata.name;
  StatusViews views;
  try {
    // One call fetches the statuses of all the wrapper's resources, keyed by resource id. `views`
    // has to live through the loop, which reads statuses through pointers obtained from it.
    views = PGStatuses(ctx, manager_.client(), wrapper_name);
  } catch (const std::exception& e) {
    log::Error()
        .Err(e)
        .Str("clusterWrapperID", wrapper_name)
        .Msg("error fetching remote PG statuses while generating appliance metadata");
    throw;
  }
  for (const auto& [id, entry] : wrapper.spec.pg_resources) {
    if (!entry) continue;
    ApplianceResourceData data;
    const apis::postgres::ClusterStatus* status = nullptr;
    try {
      data = ApplianceClusterResourceData(ctx, manager_.client(), wrapper, id);
      // Also guards the dereference of this optional after the try block.
      if (!data.cluster_resource.spec.tqs_cluster_spec) {
        throw Error(fmt::format("cluster spec is nil for cluster resource {}", id));
      }
      auto view = views.find(id);
      // A missing view and a view without this kind of status both end as null and are handled as
      // one case.
      status = view == views.end() ? nullptr : view->second->TQSStatus();
      if (status == nullptr) {
        throw Error(fmt::format("cluster status is nil for cluster resource {}", id));
      }
    } catch (const std::exception& e) {
      // On cancellation the error goes up instead of being skipped, so that a record lacking most
      // of its nodes is not taken for a complete one.
      if (ctx.Done()) throw;
      log::Warn()
          .Err(e)
          .Str("clusterWrapperID", wrapper_name)
          .Str("clusterResourceID", id)
          .Msg("error fetching cluster data for appliance metadata, skipping");
      continue;
    }
    const apis::agent::PGResource& resource = *data.resource;
    const apis::postgres::ClusterSpec& spec = *data.cluster_resource.spec.tqs_cluster_spec;
    std::string db_name, db_user;
    // Recovery is looked at second, so its names win when both sections are present. With neither,
    // database and user stay empty.
    if (spec.bootstrap) {
      if (spec.bootstrap->initdb) {
        db_name = spec.bootstrap->initdb->database;
        db_user = spec.bootstrap->initdb->owner;
      }
      if (spec.bootstrap->recovery) {
        db_name = spec.bootstrap->recovery->database;
        db_user = spec.bootstrap->recovery->owner;
      }
    }
    std::string state = status->phase;
    // A healthy cluster counts as taking its first backup until the post-deploy step is complete.
    // The soft-delete check comes last and overrides everything: healthy, not completed and
    // soft-deleted gives "Cluster deleted".
    if (state == kClusterHealthyStatus && !wrapper.status.post_deploy_completed) {
      state = std::string(kTakingFirstBackupStatus);
    }
    if (wrapper.spec.soft_deleted) state = std::string(kClusterDeletedStatus);
    std::set<std::string> healthy;
    // Without a "healthy" entry the set stays empty, and then no instance is reported as writable.
    if (auto it = status->instances_status.find("healthy"); it != status->instances_status.end()) {
      healthy.insert(it->second.begin(), it->second.end());
    }
    const std::string pg_version = db::inspect::FromImage(spec.image_name);
    // Instances of one resource share all values except the node id and the writable mark. Three
    // instance names give three entries that repeat the same host, sizes and state.
    for (const std::string& instance : status->instance_names) {
      pb::ApplianceClusterMetadata* node = out.add_appliance_cluster_metadata();
      node->set_cluster_resource_id(resource.id);
      node->set_cluster_resource_name(resource.display_name);
      node->set_location_id(resource.location_id);
      node->set_pg_type(resource.pg_type);
      node->set_pg_version(pg_version);
      // This is the number asked for in the spec, so it can differ from the number of entries
      // added here.
      node->set_nodes(static_cast<int32_t>(spec.instances));
      node->set_cpu(ApplianceQuantityText(spec.resources.requests, "cpu"));
      node->set_ram(ApplianceQuantityText(spec.resources.requests, "memory"));
      node->set_storage_size(spec.storage.size);
      node->set_db_port(kAppliancePostgresPort);
      node->set_db_name(db_name);
      node->set_db_username(db_user);
      node->set_last_successful_backup(status->last_successful_backup);
      node->set_db_host(status->write_service);
      node->set_status(state);
      node->set_node_id(instance);
      // Writable takes both a report that names the instance as primary and its presence in the
      // healthy set. A primary that is not healthy, or an instance without a report, is marked as
      // not writable.
      auto reported = status->instances_reported_state.find(instance);
      node->set_writable(reported != status->instances_reported_state.end() &&
                         reported->second.is_primary && healthy.count(instance) != 0);
    }
  }
}

// Does for node groups what the method above does for operator clusters, with the same handling of
// failures, but takes nodes, names and health from the group's spec and status.
void ApplianceProvider::AddGroupNodes(const Context& ctx,
                                      const apis::agent::ClusterWrapper& wrapper,
                                      pb::ApplianceClusterWrapperMetadata& out) {
  const std::string& wrapper_name = wrapper.metadata.name;
  StatusViews views;
  try {
    views = PGStatuses(ctx, manager_.client(), wrapper_name);
  } catch (const std::exception& e) {
    log::Error().Err(e).Str("cluster", wrapper_name).Msg("error fetching remote PG statuses");
    throw;
  }
  for (const auto& [group_id, entry] : wrapper.spec.pg_resources) {
    if (!entry) continue;
    ApplianceResourceData data;
    const apis::mvk::MVKGroupStatus* status = nullptr;
    try {
      data = ApplianceClusterResourceData(ctx, manager_.client(), wrapper, group_id);
      if (!data.cluster_resource.spec.mvk_group_spec) {
        throw Error(fmt::format("mvk group spec is nil for cluster resource {}", group_id));
      }
      auto view = views.find(group_id);
      status = view == views.end() ? nullptr : view->second->MVKStatus();
      // Covers a resource without a view as well as one whose view holds another kind of status.
      if (status == nullptr) {
        throw Error(fmt::format("mvk status is nil for cluster resource {}", group_id));
      }
    } catch (const std::exception& e) {
      if (ctx.Done()) throw;
      log::Warn()
          .Err(e)
          .Str("clusterWrapperID", wrapper_name)
          .Str("clusterResourceID", group_id)
          .Msg("error fetching mvk group data for appliance metadata, skipping");
      continue;
    }
    const apis::agent::PGResource& resource = *data.resource;
    const apis::mvk::MVKGroupSpec& spec = *data.cluster_resource.spec.mvk_group_spec;
    // Soft deletion is decided first, so the group's phase matters only for wrappers that are not
    // being deleted.
    std::string state =
        wrapper.spec.soft_deleted
            ? std::string(kClusterDeletedStatus)
            : MapMVKClusterPhase(wrapper.status.post_deploy_completed, status->phase);
    std::set<std::string> healthy;
    // Holds the names of the healthy clusters in the group, which are matched against the node
    // names below.
    for (const auto& c : status->tqs.cluster_status) {
      if (c.phase == kClusterHealthyStatus) healthy.insert(c.name);
    }
    const std::string pg_version = db::inspect::FromImage(spec.image_name);
    // Adds one entry per node listed in the group's status; a group that lists none adds nothing.
    for (const apis::mvk::NodeSummary& group_node : status->nodes) {
      pb::ApplianceClusterMetadata* node = out.add_appliance_cluster_metadata();
      node->set_mvk_group_id(group_id);
      node->set_mvk_group_name(resource.display_name);
      node->set_cluster_resource_id(resource.id);
      node->set_cluster_resource_name(resource.display_name);
      node->set_location_id(resource.location_id);
      node->set_pg_type(resource.pg_type);
      node->set_pg_version(pg_version);
      node->set_nodes(static_cast<int32_t>(spec.instances));
      node->set_cpu(ApplianceQuantityText(spec.tqs.base.resources.requests, "cpu"));
      node->set_ram(ApplianceQuantityText(spec.tqs.base.resources.requests, "memory"));
      node->set_storage_size(spec.tqs.base.storage.size);
      node->set_db_name(spec.mvk.database_name);
      node->set_db_username(spec.mvk.owner_name);
      node->set_db_port(kAppliancePostgresPort);
      // All nodes of a group share the proxy as their host: group "g1" gives "g1-proxy".
      node->set_db_host(fmt::format("{}-proxy", group_id));
      node->set_last_successful_backup("");
      node->set_status(state);
      // Only nodes that belong to this group get an id, formed from the node name: "g1-2" becomes
      // "g1-2-1". Nodes of another group are still listed, with an empty id.
      node->set_node_id(group_node.node_group_name == group_id
                            ? fmt::format("{}-1", group_node.node_name)
                            : std::string());
      // Any healthy data node is writable, so several entries of a group can be marked at once,
      // unlike the primary check for operator clusters. Nodes of other kinds are not, however
      // healthy.
      node->set_writable(healthy.count(group_node.node_name) != 0 &&
                         group_node.node_kind_name == apis::mvk::kNodeKindData);
    }
  }
}

}  // namespace sentrel::inventory
