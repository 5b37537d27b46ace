/*
 * Works out who the monitored server is from the labels and name of the pod, then builds a
 * provider that polls its settings under that identity. The identity is settled once, when the
 * provider is built, and stays constant, so labels changed later are not seen by it. Failed
 * metadata reads become empty values, which the label rules turn into defaults. Start then
 * connects fetcher, poller and output channel, and hands the channel to the caller.
 */
#include "settings/sidecar.h"

#include <fmt/format.h>

#include "base/error.h"
#include "config/domains.h"
#include "log/log.h"
#include "platform/kube/podmeta/pod_meta_fetcher.h"
#include "settings/export.h"
#include "settings/fetcher.h"

namespace sentrel::settings {

namespace {

std::string Key(std::string_view domain, std::string_view name) {
  return fmt::format("{}/{}", domain, name);
}

class SidecarProvider final : public Provider {
 public:
  SidecarProvider(Identity identity, PollIntervals intervals, std::string dsn)
      : identity_(std::move(identity)), intervals_(intervals), dsn_(std::move(dsn)) {}

  std::string ID() const override { return std::string(kSidecarProviderID); }

  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override {
    // The threads are made at the first Start and kept for later ones, while the poller is made
    // anew each time and works on them by reference.
    if (!threads_) {
      threads_ = std::make_unique<PollThreads>(
          PollThreadsOptions{.threads = 1, .max_threads = 2, .handovers = 1});
    }
    poller_ = std::make_unique<SettingsPoller>(
        SettingsPoller::Kind::kSidecar, identity_, intervals_,
        std::make_unique<PgSettingsFetcher>(identity_, dsn_), *threads_);
    auto out = std::make_shared<workpool::ItemChannel>(0);
    poller_->Start(ctx, out);
    return out;
  }

 private:
  const Identity identity_;
  const PollIntervals intervals_;
  const std::string dsn_;
  std::unique_ptr<PollThreads> threads_;    // set by Start
  std::unique_ptr<SettingsPoller> poller_;  // after the threads: gone before them
};

}  // namespace

Identity IdentityFromLabels(const std::string& project_id, const std::string& resource_id,
                            const std::map<std::string, std::string>& labels,
                            const std::string& pod_name) {
  auto has = [&](const std::string& key) { return labels.count(key) > 0; };
  // An absent label and an empty one both give an empty string here; has() is what tells them
  // apart.
  auto value = [&](const std::string& key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  };
  const std::string wrapper = Key(config::kAgentDomain, "clusterwrapper-name");
  const std::string architecture = Key(config::kAgentDomain, "cluster-architecture");
  const std::string managed = Key(config::kCloudServiceManagedResourceDomain, "managed-resource");
  const std::string type = Key(config::kDistributedOperatorLabelDomain, "type");
  const std::string group = Key(config::kDistributedOperatorLabelDomain, "group");

  Identity id;
  id.project_id = project_id;
  id.node_id = pod_name;
  // Both labels must be present: managed-resource without clusterwrapper-name falls through to the
  // self-hosted branches. An empty clusterwrapper-name still counts here, though it cannot serve
  // as the cluster id below.
  bool cloud = has(managed) && has(wrapper);
  if (cloud && !has(type)) {
    id.cluster_type = "WYL_PSR";
  } else if (cloud) {
    // The match is exact, so "oxu2" or a missing architecture gives WYL_MVK.
    id.cluster_type = value(architecture) == "oxu" ? "WYL_OXU" : "WYL_MVK";
    id.group_id = value(group);
  } else if (has(type)) {
    id.cluster_type = "SELF_HOSTED_K8S_MVK";
    id.group_id = value(group);
  } else {
    id.cluster_type = "SELF_HOSTED_TQS";
  }
  if (std::string name = value(wrapper); !name.empty()) {
    id.cluster_id = name;
    log::Debug()
        .Str(log::kClusterID, name)
        .Msg("using clusterwrapper name from pod labels as cluster ID");
  } else {
    id.cluster_id = resource_id;
    log::Warn().Msgf("no clusterwrapper name found in pod labels, defaulting to resource_id {}",
                     resource_id);
  }
  return id;
}

Identity SidecarIdentity(const std::string& project_id,
                         const config::ContainerConfiguration& container) {
  platform::kube::podmeta::PodMetaFetcher pod(container.pod_metadata_projected_volume_path);
  std::map<std::string, std::string> labels;
  // Labels and name are read in separate try blocks, so losing one keeps the other. The map is
  // assigned only when Labels() returns, so a failure leaves it empty and leads to SELF_HOSTED_TQS
  // with the resource id.
  try {
    labels = pod.Labels();
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to read pod labels, defaulting to external-tqs");
  }
  std::string name;
  try {
    name = pod.Name();
  } catch (const std::exception& e) {
    log::Warn().Err(e).Msg("failed to read pod name, defaulting to external-tqs");
  }
  return IdentityFromLabels(project_id, container.resource_id, labels, name);
}

std::unique_ptr<Provider> NewSidecarSettingsProvider(const std::string& project_id,
                                                     const config::SidecarConfiguration& sidecar) {
  const auto& c = sidecar.container;
  return std::make_unique<SidecarProvider>(
      SidecarIdentity(project_id, c),
      PollIntervals{c.settings_poll_interval, c.force_update_interval}, c.local_dsn);
}

}  // namespace sentrel::settings
