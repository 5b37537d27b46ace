/*
 * Checks a loaded agent configuration for port numbers out of range and for intervals that are not
 * positive. PortKeys and IntervalKeys flatten the nested records into rows of key path, value and
 * rule, and ValidateConfiguration judges the rows, so a further port or interval needs only a new
 * row. Problems are collected as texts instead of stopping at the first, ports before intervals.
 */
#include "config/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace sentrel::config {
namespace {

// Says which values outside 1-65535 a port key may also hold.
enum class Off {
  kNever,       // the endpoint always has a port
  kAtZero,      // 0 turns it off
  kAtOrBelow0,  // 0 and negative values turn it off
};

// The value is kept as a signed 32-bit number, so that 70000 or -1 arrives unchanged and can be
// quoted in the message.
struct PortKey {
  std::string path;
  int32_t value;
  Off off;
};

// The push-metrics section appears for the agent itself and for injected
// agents.
void AddPushPorts(const std::string& prefix, const PushMetricsConfiguration& push,
                  std::vector<PortKey>& out) {
  out.push_back({prefix + ".port", push.port, Off::kNever});
  out.push_back({prefix + ".prometheus.port", push.prometheus.port, Off::kNever});
  out.push_back({prefix + ".receiver.port", push.receiver.port, Off::kAtZero});
  out.push_back({prefix + ".receiver.http_port", push.receiver.http_port, Off::kAtZero});
}

std::vector<PortKey> PortKeys(const AgentConfiguration& cfg) {
  const GeneralConfiguration& general = cfg.general;
  std::vector<PortKey> ports = {
      {"general.db.port", general.db.port, Off::kNever},
      {"general.http.listen_port", general.http.listen_port, Off::kNever},
      {"general.metrics.port", general.metrics.port, Off::kAtOrBelow0},
      {"webhook.port", cfg.webhook.port, Off::kNever},
      {"dispatcher.listen_port", cfg.dispatcher.listen_port, Off::kNever},
  };
  AddPushPorts("general.metrics.push", general.metrics.push, ports);
  AddPushPorts("container.push", cfg.container.push, ports);
  AddPushPorts("provider.sidecar.container.push", cfg.provider.sidecar.container.push, ports);
  return ports;
}

// The views must point at text that outlives the row, as the literals in IntervalKeys do; a path
// built at run time would need a std::string, as in PortKey.
struct IntervalKey {
  std::string_view provider;  // the entry of agent.providers that runs on it
  std::string_view path;
  Duration value;
};

std::vector<IntervalKey> IntervalKeys(const ProviderConfiguration& p) {
  return {
      {"appdb", "provider.appdb.poll_interval", p.appdb.poll_interval},
      {"appdb", "provider.appdb.resync_interval", p.appdb.resync_interval},
      {"appliance", "provider.appliance.poll_interval", p.appliance.poll_interval},
      {"k8s", "provider.k8s.poll_interval", p.k8s.poll_interval},
      {"onprem", "provider.onprem.poll_interval", p.onprem.poll_interval},
  };
}

}  // namespace

// An empty result means the value is fine; zero is refused just like a negative value.
std::string IntervalProblem(std::string_view key, Duration value) {
  if (value > Duration::zero()) return "";
  return fmt::format("{}: {} is not positive", key, FormatDuration(value));
}

std::vector<std::string> ValidateConfiguration(const AgentConfiguration& cfg) {
  std::vector<std::string> problems;
  for (const PortKey& key : PortKeys(cfg)) {
    if (key.value >= 1 && key.value <= 65535) continue;
    if (key.off == Off::kAtZero && key.value == 0) continue;
    // So -1 passes for general.metrics.port, while a receiver port of -1 is reported, because
    // there only 0 means off.
    if (key.off == Off::kAtOrBelow0 && key.value <= 0) continue;
    const char* allowed = key.off == Off::kNever    ? "1-65535"
                          : key.off == Off::kAtZero ? "1-65535, or 0 for none"
                                                    : "1-65535, or 0 or less for none";
    problems.push_back(
        fmt::format("{}: {} is not a valid port ({})", key.path, key.value, allowed));
  }
  const std::vector<std::string>& listed = cfg.agent.providers;
  for (const IntervalKey& key : IntervalKeys(cfg.provider)) {
    // Intervals of providers that are not listed are skipped, so a zero there is no problem. The
    // name must match exactly, including case.
    if (std::find(listed.begin(), listed.end(), key.provider) == listed.end()) continue;
    if (std::string problem = IntervalProblem(key.path, key.value); !problem.empty()) {
      problems.push_back(std::move(problem));
    }
  }
  return problems;
}

}  // namespace sentrel::config
