// A metrics collector made of many: `Aggregator` asks all its children at
// once, so one scrape lasts about as long as its slowest child.
//
// `Describe` and `Collect` start one thread per child, each asking its child
// with a sink that forwards to the caller's sink under one lock (children's
// items interleave in no fixed order; one child's items keep their order),
// and return when every child is done. Children must tolerate being asked
// at the same time as their siblings. The aggregate sets no deadline: a child
// that never returns holds the whole call.
#pragma once

#include <memory>
#include <vector>

#include "platform/prom/collector.h"

namespace sentrel::metrics::collectoraggregate {

class Aggregator : public platform::prom::Collector {
 public:
  Aggregator() = default;
  explicit Aggregator(std::vector<std::shared_ptr<platform::prom::Collector>> collectors)
      : Collectors(std::move(collectors)) {}

  void Describe(const platform::prom::DescSink& out) override;
  void Collect(const platform::prom::MetricSink& out) override;

  // The children, asked in parallel; set before the first call.
  std::vector<std::shared_ptr<platform::prom::Collector>> Collectors;
};

}  // namespace sentrel::metrics::collectoraggregate
