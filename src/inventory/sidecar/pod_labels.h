// The pod's identity on the sidecar's metrics: the label set of the
// `kube_pod_labels` metric, the constant labels of the SQL metrics, and the
// internal registry wrapper that labels the operator metrics with the pod's
// role. Everything reads the projected pod-metadata volume.
//
// Thread-safety: RoleLabelledRegistry::Gather reads the label file anew on
// every call and may run on several scrape tasks at once.
#pragma once

#include <memory>
#include <string>

#include "platform/kube/podmeta/pod_meta_fetcher.h"
#include "platform/prom/registry.h"

namespace sentrel::inventory::sidecar {

struct PodLabelSet {
  platform::prom::Labels labels;
  bool mvk = false;  // the pod carries the distributed group label (12 labels, else 9)
};

// The labels of `kube_pod_labels`; throws the fetcher's error.
PodLabelSet PodMetricLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                            const std::string& project_id, const std::string& resource_id);

// "sentrel_resource_id=..,sentrel_project_id=..,pod=..,namespace=..,uid=.."
// and, when known, the operator cluster, the distributed group and the
// workload type; throws the fetcher's error.
std::string ConstantLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                           const std::string& project_id, const std::string& resource_id);

// Passes registrations to `inner`; Gather adds `role` (the pod's "role"
// label, "unknown" when empty or absent) to every metric of the "tqs_"
// families. A failed label read leaves the families as gathered and adds
// the error.
class RoleLabelledRegistry final : public platform::prom::GathererRegisterer {
 public:
  RoleLabelledRegistry(std::shared_ptr<platform::prom::GathererRegisterer> inner,
                       platform::kube::podmeta::PodMetaFetcher pod)
      : inner_(std::move(inner)), pod_(std::move(pod)) {}

  platform::prom::GatherResult Gather() override;
  void Register(std::shared_ptr<platform::prom::Collector> collector) override {
    inner_->Register(std::move(collector));
  }
  void MustRegister(std::vector<std::shared_ptr<platform::prom::Collector>> collectors) override {
    inner_->MustRegister(std::move(collectors));
  }
  bool Unregister(const std::shared_ptr<platform::prom::Collector>& collector) override {
    return inner_->Unregister(collector);
  }

 private:
  std::shared_ptr<platform::prom::GathererRegisterer> inner_;
  platform::kube::podmeta::PodMetaFetcher pod_;
};

}  // namespace sentrel::inventory::sidecar
