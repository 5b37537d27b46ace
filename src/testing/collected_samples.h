// What a metrics collector produces, as plain samples a test can search:
//   auto all = CollectSamples(collector);
//   auto info = Named(all, "sentrel_postgresql_volume_info");
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/collector.h"

namespace sentrel::testing {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  // constant and variable labels
  double value = 0;
};

inline std::vector<Sample> CollectSamples(platform::prom::Collector& c) {
  std::mutex mu;
  std::vector<Sample> out;
  c.Collect([&](platform::prom::CollectedMetric m) {
    Sample s{m.desc->fq_name(), {}, m.metric.value};
    for (const auto& l : m.metric.labels) s.labels[l.name] = l.value;
    std::lock_guard lock(mu);
    out.push_back(std::move(s));
  });
  return out;
}

inline std::vector<Sample> Named(const std::vector<Sample>& all, std::string_view name) {
  std::vector<Sample> out;
  for (const auto& s : all) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

// The fully-qualified names that `Describe` gives, in its order.
inline std::vector<std::string> DescribedNames(platform::prom::Collector& c) {
  std::vector<std::string> out;
  c.Describe([&](platform::prom::DescPtr d) { out.push_back(d->fq_name()); });
  return out;
}

}  // namespace sentrel::testing
