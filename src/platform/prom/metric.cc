/*
 * Fixes a metric's descriptor and label pairs at construction, so that NewSample only has to copy
 * them and the subclass adds the values.
 */
#include "platform/prom/metric.h"

namespace sentrel::platform::prom {

ValueMetric::ValueMetric(DescPtr desc, const std::vector<std::string>& label_values)
    : desc_(std::move(desc)) {
  // Uses the member because the parameter has been moved from, and checks the values before they
  // are paired with names.
  CheckLabelValues(*desc_, label_values);
  labels_ = desc_->LabelPairs(label_values);
}

CollectedMetric ValueMetric::NewSample(MetricType type) const {
  CollectedMetric m;
  m.desc = desc_;
  m.type = type;
  m.metric.labels = labels_;
  return m;
}

DescPtr DescFromOpts(const Opts& opts, std::vector<std::string> variable_labels) {
  return NewDesc(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help,
                 std::move(variable_labels), opts.const_labels);
}

}  // namespace sentrel::platform::prom
