/*
 * Builds the `kube_pod_labels` gauge vectors and the collector that serves one pod's label set
 * from them. SetupPodLabels turns the pod's metadata into labels, picks the vector whose label
 * names fit, and hands back both the collector and the labels. The vectors are shared by the whole
 * process, so collectors made on the same vector share its series.
 */
#include "inventory/sidecar/sql_metrics.h"

#include <fmt/format.h>

#include "inventory/sidecar/pod_labels.h"

namespace sentrel::inventory::sidecar {
namespace {

namespace prom = platform::prom;

const std::vector<std::string>& PsrLabelNames() {
  // Allocated once and not freed, so the names stay valid while other statics are destroyed at
  // exit.
  static const auto* names = new std::vector<std::string>{"sentrel_clusterwrapper_name",
                                                          "sentrel_project_id",
                                                          "sentrel_resource_id",
                                                          "cnpg_cluster_id",
                                                          "cnpg_instance_id",
                                                          "cnpg_instance_role",
                                                          "namespace",
                                                          "pod",
                                                          "uid"};
  return *names;
}

// Prometheus joins namespace, subsystem and name with underscores, which gives `kube_pod_labels`.
std::shared_ptr<prom::GaugeVec> NewPodLabelsVec(std::vector<std::string> names) {
  return std::make_shared<prom::GaugeVec>(
      prom::Opts{.ns = "kube",
                 .subsystem = "pod",
                 .name = "labels",
                 .help = "Kubernetes labels converted to Prometheus labels."},
      std::move(names));
}

}  // namespace

std::shared_ptr<prom::GaugeVec> PsrPodLabels() {
  static const auto* vec = new std::shared_ptr<prom::GaugeVec>(NewPodLabelsVec(PsrLabelNames()));
  return *vec;
}

std::shared_ptr<prom::GaugeVec> MvkPodLabels() {
  static const auto* vec = new std::shared_ptr<prom::GaugeVec>([] {
    std::vector<std::string> names = PsrLabelNames();
    names.insert(names.end(), {"mvk_cluster", "mvk_group", "mvk_workload_type"});
    return NewPodLabelsVec(std::move(names));
  }());
  return *vec;
}

void KubePodLabeler::Collect(const prom::MetricSink& out) {
  // Repeating this on each scrape is harmless: the same labels reach the same series, which stays
  // at 1.
  metric_->With(labels_)->Set(1);
  metric_->Collect(out);
}

PodLabelCollector SetupPodLabels(const platform::kube::podmeta::PodMetaFetcher& pod,
                                 const std::string& project_id, const std::string& resource_id) {
  PodLabelSet set = PodMetricLabels(pod, project_id, resource_id);
  // The labels are copied into the collector here, because the return below moves the originals
  // into the result.
  auto collector =
      std::make_shared<KubePodLabeler>(set.labels, set.mvk ? MvkPodLabels() : PsrPodLabels());
  return {std::move(collector), std::move(set.labels)};
}

}  // namespace sentrel::inventory::sidecar
