// A metrics collector made of many: `Aggregator` asks its children in
// parallel, up to kMaxParallelChildren at a time.
//
// `Describe` and `Collect` start at most kMaxParallelChildren threads (not
// one per child: an on-premises host has a few children per database), each
// asking the next child not yet asked with a sink that forwards to the
// caller's sink under one lock (children's items interleave in no fixed
// order; one child's items keep their order), and return when every child is
// done. Children must tolerate being asked at the same time as their
// siblings. The aggregate sets no deadline: a child that never returns holds
// its thread, and with it the whole call.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/prom/collector.h"

namespace sentrel::metrics::collectoraggregate {

class Aggregator : public platform::prom::Collector {
 public:
  Aggregator() = default;
  explicit Aggregator(std::vector<std::shared_ptr<platform::prom::Collector>> collectors)
      : Collectors(std::move(collectors)) {}

  // Threads of one call: children that wait for each other to be asked
  // must be no more than this many.
  static constexpr size_t kMaxParallelChildren = 4;

  void Describe(const platform::prom::DescSink& out) override;
  void Collect(const platform::prom::MetricSink& out) override;

  // The children, asked in parallel; set before the first call.
  std::vector<std::shared_ptr<platform::prom::Collector>> Collectors;
};

}  // namespace sentrel::metrics::collectoraggregate
