/*
 * Keeps a running total in one atomic double and copies it into a sample on Write; the vector form
 * makes one such counter per set of label values.
 */
#include "platform/prom/counter.h"

#include "base/error.h"

namespace sentrel::platform::prom {

Counter::Counter(const Opts& opts) : Counter(DescFromOpts(opts), {}) {}

Counter::Counter(const DescPtr& desc, std::vector<std::string> label_values)
    : ValueMetric(desc, label_values) {}

void Counter::Add(double v) {
  if (v < 0) throw Error("counter cannot decrease in value");
  // The addition is atomic, so concurrent calls lose no increments; relaxed order suffices because
  // the total publishes no other data.
  value_.fetch_add(v, std::memory_order_relaxed);
}

CollectedMetric Counter::Write() const {
  CollectedMetric m = NewSample(MetricType::kCounter);
  m.metric.value = Value();
  return m;
}

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec<Counter>(DescFromOpts(opts, std::move(label_names)),
                         [](const DescPtr& desc, std::vector<std::string> values) {
                           return std::make_shared<Counter>(desc, std::move(values));
                         }) {}

}  // namespace sentrel::platform::prom
