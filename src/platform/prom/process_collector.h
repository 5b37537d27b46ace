// Metrics of the running process, read from /proc at every collection:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and
// process_start_time_seconds. A value that cannot be read is left out.
#pragma once

#include "platform/prom/collector.h"

namespace sentrel::platform::prom {

class ProcessCollector : public Collector {
 public:
  ProcessCollector();

  void Describe(const DescSink& out) override;
  void Collect(const MetricSink& out) override;

 private:
  DescPtr cpu_, open_fds_, max_fds_, virtual_bytes_, resident_bytes_, start_time_;
  double start_time_seconds_ = 0;  // 0 when unknown
};

}  // namespace sentrel::platform::prom
