// The host-metrics sampler behind the "hostmetrics" receiver: CPU, memory,
// load, disk, network and per-process metrics of a Linux host, read from the
// proc file system under a configurable root (`root_path`, "/" by default).
//
// Settings per scraper (the receiver's `scrapers` map): `metrics`, a map from
// metric name to `enabled`, switching metrics on or off against each
// scraper's defaults; the process scraper also takes `include` and `exclude`
// (`names`, `match_type` "regexp" or "strict", matched against the
// executable name) and the flags `mute_process_name_error`,
// `mute_process_exe_error`, `mute_process_io_error` and
// `mute_process_user_error`, which silence the failures to read a
// process's name, executable, I/O counters or owner. A process that cannot be
// read is left out of the scrape (its I/O counters or owner only are left out
// when just those fail); unmuted failures are logged once per scrape.
//
// Rates (CPU utilisation of the host and of each process) come from two
// samples: the first scrape reports none. A sampler keeps the previous sample
// and is used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "log/log.h"
#include "platform/otelcol/telemetry.h"

namespace sentrel::platform::otelcol {

class HostMetricsSampler {
 public:
  // `scrapers` as in the receiver's settings; throws sentrel::Error naming
  // an unknown scraper, metric or key.
  HostMetricsSampler(const std::map<std::string, json::Json>& scrapers, std::string root_path,
                     log::Logger log);
  ~HostMetricsSampler();
  HostMetricsSampler(const HostMetricsSampler&) = delete;
  HostMetricsSampler& operator=(const HostMetricsSampler&) = delete;

  // One scrape at `now_unix_nano`: one resource for the host's metrics, one
  // per sampled process.
  ::opentelemetry::proto::metrics::v1::MetricsData Scrape(uint64_t now_unix_nano);

  // The failures of the last scrape that were not muted.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::string> errors_;
};

}  // namespace sentrel::platform::otelcol
