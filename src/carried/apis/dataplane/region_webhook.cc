// The Region and RegionalResource defaulters and validators.
#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <map>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "carried/apis/dataplane/checks.h"
#include "carried/apis/dataplane/types.h"
#include "carried/apis/dataplane/webhook_support.h"
#include "carried/apis/dataplane/webhooks.h"
#include "platform/kube/client.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;

namespace {

// Admission checks for Region and RegionalResource objects. A defaulter casts the object and hands
// it to dataplane::Default; a validator runs its checks in order and refuses by throwing, while a
// returned empty list means admitted. Creation compares the new object with those listed under the
// same labels; for a Region it also consults a short memory of admitted keys and the credential
// service. Deletion, and suspension of a Region, depend on what is left on the data planes
// labelled with the same id. The two Setup functions attach a defaulter and a validator for each
// kind.
constexpr char kDuplicateRegion[] =
    "new region cannot be created as we have already had one with the same [org_id, "
    "project_id, cloud_provider, location, account]";

// What makes two regions the same.
struct RegionMetadata {
  std::string organization_id;
  std::string project_id;
  std::string cloud_provider;
  std::string location;
  std::string csp_account_id;
  // Compares member by member in declaration order, so neighbouring values are not run together:
  // ("a", "bc") and ("ab", "c") stay different keys. A member added above also has to be filled in
  // KeyOf.
  auto operator<=>(const RegionMetadata&) const = default;
};

// The values follow the member order of RegionMetadata; swapping two would still compile, as all
// five are strings. The account part is empty when the provider is unknown or its account record
// is missing.
RegionMetadata KeyOf(const Region& r) {
  return {r.spec.organization_id, r.spec.project_id, r.spec.cloud_provider, r.spec.location,
          r.spec.account.GetID(r.spec.cloud_provider)};
}

// The keys of regions admitted less than `ttl` ago, on `clock`. Expired
// entries are dropped as the set is read; no task runs in the background.
class RecentRegionKeys {
 public:
  // Keeps a reference to the clock, which has to outlive the set.
  RecentRegionKeys(const Clock& clock, Duration ttl) : clock_(clock), ttl_(ttl) {}

  // The answer can be out of date once mu_ is released, so ValidateCreate holds its own lock from
  // this call until Add.
  bool Has(const RegionMetadata& key) {
    std::lock_guard lock(mu_);
    DropExpired();
    return expiry_.contains(key);
  }
  // Adding a key that is already present restarts its time, as the assignment overwrites the old
  // expiry.
  void Add(const RegionMetadata& key) {
    std::lock_guard lock(mu_);
    DropExpired();
    expiry_[key] = clock_.Now() + ttl_;
  }
  // Erasing an absent key does nothing, so a region whose key has long expired can be deleted as
  // well.
  void Remove(const RegionMetadata& key) {
    std::lock_guard lock(mu_);
    expiry_.erase(key);
  }

 private:
  // Call with mu_ held and do not lock it here: std::mutex is not recursive.
  void DropExpired() {
    const TimePoint now = clock_.Now();
    // The bound is inclusive: a key added at second 10 with a ttl of 2 is found at 11 and gone at
    // 12.
    std::erase_if(expiry_, [&](const auto& e) { return e.second <= now; });
  }

  const Clock& clock_;
  const Duration ttl_;
  std::mutex mu_;  // guards expiry_
  std::map<RegionMetadata, TimePoint> expiry_;
};

// The Postgres clusters on the data planes of one cloud-service id, asked of
// the provisioning service with `user_context`; the first failure ends the
// count.
size_t CountPostgresClustersInRegion(const Context& ctx, platform::kube::Client& client,
                                     ProvisioningClient& provisioning,
                                     const std::string& vastowl_id,
                                     const std::string& user_context) {
  const skeleton::RequestContext rc =
      skeleton::RequestContext(ctx).With(kUserContextKey, user_context);
  const std::string selector = webhook_support::LabelEquals("id", vastowl_id);
  size_t count = 0;
  // No matching data plane means no call to the provisioning service and a count of 0; two that
  // report 2 and 3 clusters give 5.
  for (const DataPlane& dp : client.List<DataPlane>(ctx, {.label_selector = selector}))
    count += provisioning.GetPgClusterIds(rc, dp.spec.k8s_id, false).size();
  return count;
}

class RegionDefaulter : public platform::webhook::CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& o) override {
    Region* r = o.As<Region>();
    if (r == nullptr) throw Error("expected Region, got " + webhook_support::KindOf(o));
    // The qualified name is needed: inside this member function a plain Default would find the
    // member and not the free function.
    dataplane::Default(*r);
  }
};

class RegionValidator : public platform::webhook::CustomValidator {
 public:
  // Shares ownership of the two services but keeps references to the client and the clock, which
  // must outlive the validator.
  RegionValidator(std::shared_ptr<ProvisioningClient> provisioning, platform::kube::Client& client,
                  std::shared_ptr<Credential> credential, const Clock& clock)
      : provisioning_(std::move(provisioning)),
        client_(client),
        credential_(std::move(credential)),
        created_(clock, std::chrono::seconds(2)) {}

  // Goes from the cheap checks to the remote ones: name, remembered keys, listing, credential
  // service. The key is remembered at the very end, so a refused creation leaves no trace and can
  // be tried again at once.
  std::vector<std::string> ValidateCreate(const Context& ctx, const meta::TypedObject& o) override {
    const Region& r = webhook_support::ExpectKind<Region>(o, "Region", "region is nil");
    webhook_support::RequestLogger(ctx).Info("validate create", "name", r.metadata.name);
    // With the id "abc" the name has to be "region-abc". The test precedes the lock, so a misnamed
    // object does not wait for other creations.
    if (r.metadata.name != "region-" + r.spec.vastowl_id)
      throw Error("name is not valid, should be in the format: 'region-<qx_id>'");
    std::lock_guard lock(lock_);
    const RegionMetadata key = KeyOf(r);
    // Admission runs before an object is stored, so a twin admitted a moment ago may be missing
    // from the listing below; its remembered key stands in for it for two seconds.
    if (created_.Has(key)) throw Error(kDuplicateRegion);
    // The selector is built from organisation, project, provider and location; the account is not
    // part of it and is compared in the loop.
    const auto listed = client_.List<Region>(ctx, {.label_selector = webhook_support::RegionLabels(
                                                       r.spec.organization_id, r.spec.project_id,
                                                       r.spec.cloud_provider, r.spec.location)});
    for (const Region& other : listed)
      if (other.spec.account == r.spec.account) throw Error(kDuplicateRegion);
    const std::string& project = r.spec.project_id;
    const std::string quoted = webhook_support::BackQuote(project);
    definitions::CustomerInfo info;
    try {
      // A failure derived from std::exception becomes a refusal that names the project; other
      // exceptions pass through unchanged.
      info = credential_->GetCustomerInfo(skeleton::RequestContext(ctx), project,
                                          r.spec.cloud_provider, key.csp_account_id);
    } catch (const std::exception&) {
      throw Wrap(fmt::format("ID {} is not a registered project, err", quoted));
    }
    const std::string& provider = r.spec.cloud_provider;
    // A successful lookup is not enough: the part for this provider must differ from a
    // default-built record. For "aws", a filled gcp part does not help.
    if (provider == kCSPAWS) {
      if (info.aws == definitions::AWSCustomerInfo{})
        throw Error(fmt::format("ID {} is not registered with AWS credentials", quoted));
    } else if (provider == kCSPGCP) {
      if (info.gcp == definitions::GCPCustomerInfo{})
        throw Error(fmt::format("ID {} is not registered with GCP credentials", quoted));
    } else if (provider == kCSPAzure) {
      if (info.azure == definitions::AzureCustomerInfo{})
        throw Error(fmt::format("ID {} is not registered with Azure credentials", quoted));
    } else {
      // Provider texts are compared exactly, so "AWS" ends here too, unless the lookup above has
      // already failed.
      throw Error("wrong CSP type: " + provider);
    }
    // Still under lock_, so no second creation can pass the duplicate check before this key is in
    // place.
    created_.Add(key);
    return {};
  }

  std::vector<std::string> ValidateUpdate(const Context& ctx, const meta::TypedObject& old_o,
                                          const meta::TypedObject& new_o) override {
    const Region& old_r = webhook_support::ExpectKind<Region>(old_o, "Region", "old region is nil");
    const Region& r = webhook_support::ExpectKind<Region>(new_o, "Region", "region is nil");
    webhook_support::RequestLogger(ctx).Info("validate update", "name", r.metadata.name);
    // Looks at the step from running to suspended. An update that leaves the flag as it was, or
    // resumes the region, costs no call to the provisioning service.
    if (!old_r.spec.suspend && r.spec.suspend) {
      const size_t count = CountPostgresClustersInRegion(
          ctx, client_, *provisioning_, r.spec.vastowl_id, r.spec.additional_info.user_context);
      if (count > 0)
        throw Error(fmt::format(
            "cannot suspend Region as it still contains {} pg clusters with vastowlID {}", count,
            r.spec.vastowl_id));
    }
    // The marks come from RegionSpec::kFieldInfo: a changed location is refused here, a changed
    // suspend flag is not.
    const auto changes = ValidateImmutableFields(&old_r, &r);
    if (!changes.empty()) throw Error(ImmutableFieldsRefusal(changes));
    return {};
  }

  // The protection check comes first and spares the remote count when it throws. lock_ is taken
  // after the count, so the remote calls of a deletion do not hold up creations.
  std::vector<std::string> ValidateDelete(const Context& ctx, const meta::TypedObject& o) override {
    const Region& r = webhook_support::ExpectKind<Region>(o, "Region", "region is nil");
    webhook_support::RequestLogger(ctx).Info("validate delete", "name", r.metadata.name);
    ValidateProtection(Retriable(r));
    const size_t count = CountPostgresClustersInRegion(
        ctx, client_, *provisioning_, r.spec.vastowl_id, r.spec.additional_info.user_context);
    if (count > 0)
      throw Error(
          fmt::format("cannot delete Region as it still contains {} pg clusters with vastowlID {}",
                      count, r.spec.vastowl_id));
    std::lock_guard lock(lock_);
    // Lets the same region be created again without waiting out the two seconds. A refused
    // deletion does not get here and keeps the key.
    created_.Remove(KeyOf(r));
    return {};
  }

 private:
  std::shared_ptr<ProvisioningClient> provisioning_;
  platform::kube::Client& client_;
  std::shared_ptr<Credential> credential_;
  // Its own mutex is taken while lock_ is held, not the other way round; keep that order.
  RecentRegionKeys created_;
  // Serialises each creation from its duplicate check to its end, remote
  // calls included, and the removal of a key at deletion.
  std::mutex lock_;
};

class RegionalResourceDefaulter : public platform::webhook::CustomDefaulter {
 public:
  void Default(const Context&, meta::TypedObject& o) override {
    RegionalResource* rr = o.As<RegionalResource>();
    if (rr == nullptr) throw Error("expected RegionalResource, got " + webhook_support::KindOf(o));
    dataplane::Default(*rr);
  }
};

// An empty state counts as in progress, so a resource whose status has not been filled in is
// treated as busy. The match is exact: "Creating" would count as idle.
bool RegionalActionInProgress(const std::string& state) {
  return state.empty() || state == "creating" || state == "updating" || state == "deleting";
}

class RegionalResourceValidator : public platform::webhook::CustomValidator {
 public:
  explicit RegionalResourceValidator(platform::kube::Client& client) : client_(client) {}

  std::vector<std::string> ValidateCreate(const Context& ctx, const meta::TypedObject& o) override {
    const RegionalResource& rr = webhook_support::ExpectKind<RegionalResource>(
        o, "RegionalResource", "regional resource is nil");
    webhook_support::RequestLogger(ctx).Info("validate create", "name", rr.metadata.name);
    if (rr.metadata.name != "rr-" + rr.spec.vastowl_id)
      throw Error("name is not valid, should be in the format: 'rr-<qx_id>'");
    const auto listed =
        client_.List<RegionalResource>(ctx, {.label_selector = webhook_support::RegionLabels(
                                                 rr.spec.organization_id, rr.spec.project_id,
                                                 rr.spec.cloud_provider, rr.spec.location)});
    // The label selector covers the other four parts of the identity, so the account decides here.
    for (const RegionalResource& other : listed)
      if (other.spec.account == rr.spec.account)
        throw Error(
            "new regionalresource cannot be created as we have already had one with the same "
            "[org_id, project_id, cloud_provider, location, account]");
    return {};
  }

  // Three gates in order: a requested retry, an image change during another action, then the
  // immutable fields. The first refusal ends the checks.
  std::vector<std::string> ValidateUpdate(const Context& ctx, const meta::TypedObject& old_o,
                                          const meta::TypedObject& new_o) override {
    const RegionalResource& old_rr = webhook_support::ExpectKind<RegionalResource>(
        old_o, "RegionalResource", "old regional resource is nil");
    const RegionalResource& rr = webhook_support::ExpectKind<RegionalResource>(
        new_o, "RegionalResource", "updated regional resource is nil");
    webhook_support::RequestLogger(ctx).Info("validate update", "name", rr.metadata.name);
    auto retry = rr.metadata.annotations.find(AnnotationKey(kRetryFailureAtSuffix));
    // Runs the retry check when the annotation holds a value that the status has not recorded.
    // With "t2" in the annotation and "t1" in the status it runs; with "t1" in both, a later
    // unrelated update skips it.
    if (retry != rr.metadata.annotations.end() && !retry->second.empty() &&
        retry->second != rr.status.retry_failure_at)
      RetryAbilityCheck(Retriable(rr), retry->second);
    // An update that leaves the image alone passes this gate in any state.
    if (old_rr.spec.image != rr.spec.image && RegionalActionInProgress(rr.status.state))
      throw Error(
          fmt::format("conflict error, regionalresource: {}, one other action: {} is in "
                      "progress, state: {}",
                      rr.metadata.name, rr.status.last_action, rr.status.state));
    const auto changes = ValidateImmutableFields(&old_rr, &rr);
    if (!changes.empty()) throw Error(ImmutableFieldsRefusal(changes));
    return {};
  }

  // One data plane with this id is enough to refuse, whether or not it holds Postgres clusters.
  std::vector<std::string> ValidateDelete(const Context& ctx, const meta::TypedObject& o) override {
    const RegionalResource& rr = webhook_support::ExpectKind<RegionalResource>(
        o, "RegionalResource", "regional resource is nil");
    webhook_support::RequestLogger(ctx).Info("validate delete", "name", rr.metadata.name);
    ValidateProtection(Retriable(rr));
    const std::string selector = webhook_support::LabelEquals("id", rr.spec.vastowl_id);
    const size_t left = client_.List<DataPlane>(ctx, {.label_selector = selector}).size();
    if (left > 0)
      throw Error(fmt::format(
          "cannot delete the regional resource because there are {} dataplane(s) left", left));
    return {};
  }

 private:
  platform::kube::Client& client_;
};

}  // namespace

std::shared_ptr<platform::webhook::CustomValidator> NewRegionValidator(
    std::shared_ptr<ProvisioningClient> provisioning, platform::kube::Client& client,
    std::shared_ptr<Credential> credential, const Clock& clock) {
  // Tested before the pointers are moved from; the validator later dereferences both without a
  // test of its own.
  if (!provisioning || !credential)
    throw Error("region webhook: a provisioning client and a credential service are needed");
  return std::make_shared<RegionValidator>(std::move(provisioning), client, std::move(credential),
                                           clock);
}

// With a service missing, NewRegionValidator throws while the chain is being built, before
// Complete runs.
void SetupRegionWebhookWithManager(const WebhookManager& mgr,
                                   std::shared_ptr<ProvisioningClient> provisioning,
                                   std::shared_ptr<Credential> credential, const Clock& clock) {
  platform::webhook::WebhookBuilder(mgr.scheme)
      .For(GroupVersion().WithKind("Region"))
      .WithValidator(
          NewRegionValidator(std::move(provisioning), mgr.client, std::move(credential), clock))
      .WithDefaulter(std::make_shared<RegionDefaulter>())
      .WithAbsentObjects()
      .Complete(mgr.server);
}

void SetupRegionalResourceWebhookWithManager(const WebhookManager& mgr) {
  platform::webhook::WebhookBuilder(mgr.scheme)
      .For(GroupVersion().WithKind("RegionalResource"))
      .WithDefaulter(std::make_shared<RegionalResourceDefaulter>())
      .WithValidator(std::make_shared<RegionalResourceValidator>(mgr.client))
      .WithAbsentObjects()
      .Complete(mgr.server);
}

}  // namespace sentrel::apis::dataplane
