// The DataPlane defaulter and validator.
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "apis/postgres/hash.h"
#include "base/error.h"
#include "base/text.h"
#include "carried/apis/dataplane/checks.h"
#include "carried/apis/dataplane/types.h"
#include "carried/apis/dataplane/webhook_support.h"
#include "carried/apis/dataplane/webhooks.h"
#include "platform/kube/client.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;

namespace {

// The data planes of one cloud-service id (the `id` label).
std::vector<DataPlane> DataPlanesOfID(const Context& ctx, platform::kube::Client& client,
                                      const std::string& vastowl_id) {
  return client.List<DataPlane>(ctx,
                                {.label_selector = webhook_support::LabelEquals("id", vastowl_id)});
}

// The user context of a data plane as its defaulting computes it, from its
// organisation and project. The delete guard scopes the provisioning
// service's answer with this, never with the stored field, which the
// requester writes.
std::string ComputedDataPlaneUserContext(const DataPlane& dp) {
  const std::string project = dp.spec.project_id.empty()
                                  ? ProjectIDFromOrganization(dp.spec.organization_id)
                                  : dp.spec.project_id;
  return EncodeBase64(GetRawUserContext(dp.spec.multi_tenant ? "DBaaS" : "DBMgtaaS",
                                        dp.spec.organization_id, project));
}

class DataPlaneDefaulter : public platform::webhook::CustomDefaulter {
 public:
  explicit DataPlaneDefaulter(platform::kube::Client& client) : client_(client) {}

  void Default(const Context& ctx, meta::TypedObject& o) override {
    DataPlane* dp = o.As<DataPlane>();
    if (dp == nullptr) throw Error("cannot get dataplane");
    dataplane::Default(*dp);
    const log::KubeLogger logger = webhook_support::RequestLogger(ctx);
    logger.Info("defaulting dataplane", "dataplane", dp->metadata.name);
    const std::string& provider = dp->spec.cloud_provider;
    if (provider == kCSPGCP) {
      AllocateGCP(ctx, *dp);
    } else if (provider == kCSPAWS) {
      if (dp->spec.is_qx_hosted) {
        if (!dp->spec.csp) dp->spec.csp.emplace();
        if (!dp->spec.csp->aws) dp->spec.csp->aws.emplace();
        dp->spec.csp->aws->node_image_os = kNodeImageUbuntu;
      }
    } else if (provider == kCSPAzure) {
      if (!dp->spec.csp) dp->spec.csp.emplace();
      const char* message = "Update Azure CSP for DP Upgrade";
      if (!dp->spec.csp->azure) {
        dp->spec.csp->azure = AZURE{.is_dedicated_vnet = false};
        message = "Update Azure CSP for New DP";
      }
      logger.Info(message, "IsDedicatedVNet", dp->spec.csp->azure->is_dedicated_vnet,
                  "cloudDataPlaneName", dp->spec.cloud_data_plane_name);
    }
  }

 private:
  // One of the five fixed configurations that no other data plane of the
  // same id holds; a configuration already set is kept.
  void AllocateGCP(const Context& ctx, DataPlane& dp) {
    std::lock_guard lock(mutex_);
    if (!dp.spec.csp) dp.spec.csp.emplace();
    if (dp.spec.csp->gcp) return;
    std::vector<std::pair<std::string, const GCP*>> candidates = {
        {GCP1Hash(), &GCP1()}, {GCP2Hash(), &GCP2()}, {GCP3Hash(), &GCP3()},
        {GCP4Hash(), &GCP4()}, {GCP5Hash(), &GCP5()},
    };
    for (const DataPlane& other : DataPlanesOfID(ctx, client_, dp.spec.vastowl_id)) {
      if (other.metadata.name == dp.metadata.name || !other.spec.csp || !other.spec.csp->gcp)
        continue;
      const std::string hash = postgres::ComputeHash(*other.spec.csp->gcp);
      std::erase_if(candidates, [&](const auto& c) { return c.first == hash; });
    }
    if (candidates.empty()) throw Error("cannot find gcp configuration for the dataplane");
    dp.spec.csp->gcp = *candidates.front().second;
  }

  platform::kube::Client& client_;
  std::mutex mutex_;  // held for a whole GCP allocation
};

bool ActionInProgress(const std::string& state) {
  return state.empty() || state == "creating" || state == "deleting" || state == "updating";
}

class DataPlaneValidator : public platform::webhook::CustomValidator {
 public:
  DataPlaneValidator(std::shared_ptr<ProvisioningClient> provisioning,
                     platform::kube::Client& client)
      : provisioning_(std::move(provisioning)), client_(client) {}

  std::vector<std::string> ValidateCreate(const Context& ctx, const meta::TypedObject& o) override {
    const DataPlane& dp =
        webhook_support::ExpectKind<DataPlane>(o, "DataPlane", "dataplane is nil");
    const log::KubeLogger logger = webhook_support::RequestLogger(ctx);
    logger.Info("validate create", "name", dp.metadata.name);
    if (dp.metadata.name != "dp-" + dp.spec.k8s_id)
      throw Error("name is not valid, should be in the format: 'dp-<k8s_id>'");
    const auto regional =
        client_.List<RegionalResource>(ctx, {.label_selector = webhook_support::RegionLabels(
                                                 dp.spec.organization_id, dp.spec.project_id,
                                                 dp.spec.cloud_provider, dp.spec.location)});
    if (regional.empty()) return {};
    bool known_id = false;
    for (const RegionalResource& rr : regional)
      if (rr.spec.vastowl_id == dp.spec.vastowl_id) known_id = true;
    if (!known_id)
      throw Error("new dataplane should not use a new vastowl id when the regionalresource exists");
    if (dp.spec.cloud_provider == kCSPGCP) {
      std::lock_guard lock(mutex_);
      if (DataPlanesOfID(ctx, client_, dp.spec.vastowl_id).size() >= 5)
        throw Error("we cannot create more than 5 dataplane in a gcp region currently");
    }
    return {};
  }

  std::vector<std::string> ValidateUpdate(const Context& ctx, const meta::TypedObject& old_o,
                                          const meta::TypedObject& new_o) override {
    const DataPlane& old_dp =
        webhook_support::ExpectKind<DataPlane>(old_o, "DataPlane", "old dataplane is nil");
    const DataPlane& dp =
        webhook_support::ExpectKind<DataPlane>(new_o, "DataPlane", "new dataplane is nil");
    const log::KubeLogger logger = webhook_support::RequestLogger(ctx);
    logger.Info("validate update", "name", dp.metadata.name);
    auto retry = dp.metadata.annotations.find(AnnotationKey(kRetryFailureAtSuffix));
    if (retry != dp.metadata.annotations.end() && !retry->second.empty() &&
        retry->second != dp.status.retry_failure_at)
      RetryAbilityCheck(Retriable(dp), retry->second);
    if (old_dp.spec.image != dp.spec.image && ActionInProgress(dp.status.state))
      throw Error(
          fmt::format("conflict error, dataplane: {}, one other action: {} is in "
                      "progress, state: {}",
                      dp.metadata.name, dp.status.last_action, dp.status.state));
    CheckVersion(logger, "apiServer", old_dp.spec.kube_versions.api_server,
                 dp.spec.kube_versions.api_server, dp.metadata.name);
    CheckVersion(logger, "worker", old_dp.spec.kube_versions.worker, dp.spec.kube_versions.worker,
                 dp.metadata.name);
    const auto changes = ValidateImmutableFields(&old_dp, &dp);
    if (!changes.empty()) throw Error(ImmutableFieldsRefusal(changes));
    return {};
  }

  std::vector<std::string> ValidateDelete(const Context& ctx, const meta::TypedObject& o) override {
    const DataPlane& dp =
        webhook_support::ExpectKind<DataPlane>(o, "DataPlane", "dataplane is nil");
    const log::KubeLogger logger = webhook_support::RequestLogger(ctx);
    logger.Info("validate delete", "name", dp.metadata.name);
    ValidateProtection(Retriable(dp));
    const skeleton::RequestContext rc =
        skeleton::RequestContext(ctx).With(kUserContextKey, ComputedDataPlaneUserContext(dp));
    const auto ids = provisioning_->GetPgClusterIds(rc, dp.spec.k8s_id, false);
    if (!ids.empty())
      throw Error(fmt::format("cannot delete DP as it still contains {} pg clusters", ids.size()));
    return {};
  }

 private:
  static void CheckVersion(const log::KubeLogger& logger, const char* field,
                           const std::string& old_version, const std::string& new_version,
                           const std::string& name) {
    bool allowed = false;
    try {
      allowed = GenericVersionEqualLessThan(old_version, new_version);
    } catch (const std::exception& e) {
      logger.Error(e, fmt::format("failed to parse .spec.kubeVersions.{}", field));
      throw;
    }
    if (allowed) return;
    const std::string message =
        fmt::format("cannot update .spec.kubeVersions.{} from {} to {} for dataplane {}", field,
                    old_version, new_version, name);
    logger.Info(message);
    throw Error(message);
  }

  std::shared_ptr<ProvisioningClient> provisioning_;
  platform::kube::Client& client_;
  std::mutex mutex_;  // held while the GCP data planes are counted
};

}  // namespace

void SetupDataPlaneWebhookWithManager(const WebhookManager& mgr,
                                      std::shared_ptr<ProvisioningClient> provisioning) {
  if (!provisioning) throw Error("dataplane webhook: no provisioning client given");
  platform::webhook::WebhookBuilder(mgr.scheme)
      .For(GroupVersion().WithKind("DataPlane"))
      .WithDefaulter(std::make_shared<DataPlaneDefaulter>(mgr.client))
      .WithValidator(std::make_shared<DataPlaneValidator>(std::move(provisioning), mgr.client))
      .WithAbsentObjects()
      .Complete(mgr.server);
}

}  // namespace sentrel::apis::dataplane
