// The sidecar's side of its database's SQL metrics (unit/sql_metrics.h,
// run by the database's unit): the default definitions and the pod-label
// metric `kube_pod_labels` served beside the exporters, with the pod's
// constant labels on them.
//
// Thread-safety: SetupPodLabels runs on the caller's thread.
// KubePodLabeler::Collect may run on several scrape tasks at once; its label
// map is fixed when it is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kube/podmeta/pod_meta_fetcher.h"
#include "platform/prom/collector.h"
#include "platform/prom/gauge.h"

namespace sentrel::inventory::sidecar {

// The definitions served when `disable_default` is false, every 60 s.
inline constexpr char kDefaultSQLMetricsPath[] = "embed/exporter_config.yaml";

// The two shapes of kube_pod_labels, made once per process: nine labels for
// a plain pod, twelve for a pod of a distributed group.
std::shared_ptr<platform::prom::GaugeVec> PsrPodLabels();
std::shared_ptr<platform::prom::GaugeVec> MvkPodLabels();

// kube_pod_labels = 1 for one fixed label set. Describes itself as the
// vector's descriptor.
class KubePodLabeler final : public platform::prom::Collector {
 public:
  KubePodLabeler(platform::prom::Labels labels, std::shared_ptr<platform::prom::GaugeVec> metric)
      : labels_(std::move(labels)), metric_(std::move(metric)) {}

  void Describe(const platform::prom::DescSink& out) override { metric_->Describe(out); }
  void Collect(const platform::prom::MetricSink& out) override;

  const platform::prom::Labels& labels() const { return labels_; }

 private:
  const platform::prom::Labels labels_;
  std::shared_ptr<platform::prom::GaugeVec> metric_;
};

struct PodLabelCollector {
  std::shared_ptr<KubePodLabeler> collector;
  platform::prom::Labels labels;
};

// The pod-label collector of this pod: the twelve-label vector when the pod
// carries the distributed group label (even empty), else the nine-label one.
// Throws the fetcher's error.
PodLabelCollector SetupPodLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                                 const std::string& project_id, const std::string& resource_id);

}  // namespace sentrel::inventory::sidecar
