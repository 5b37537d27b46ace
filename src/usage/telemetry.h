// Start-up of usage telemetry: from the configuration, whether it runs and
// which submitters it uses, and the task that runs the manager.
//
// Runs only with `general.metrics.usage.company_code` set and at least one
// output enabled. The code is logged masked. Its failures never end the agent.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/configuration.h"
#include "platform/host/host.h"
#include "usage/submitter/manager.h"
#include "usage/submitter/submitters.h"

namespace sentrel::usage {

// The running usage telemetry: owns the manager's task, which ends when the
// parent Context ends or when this object goes away (it cancels and joins).
class UsageTelemetry {
 public:
  UsageTelemetry(const Context& parent, std::unique_ptr<submitter::Collector> collector,
                 std::unique_ptr<submitter::Submitter> submitter,
                 std::vector<submitter::ManagerOption> options);
  ~UsageTelemetry();
  UsageTelemetry(const UsageTelemetry&) = delete;
  UsageTelemetry& operator=(const UsageTelemetry&) = delete;

 private:
  CancelableContext ctx_;
  std::unique_ptr<submitter::Collector> collector_;
  std::unique_ptr<submitter::Submitter> submitter_;
  submitter::Manager manager_;
  std::jthread task_;
};

// Called once by the agent's start-up; returns at once. nullptr when usage
// telemetry does not run.
std::unique_ptr<UsageTelemetry> InitializeAgentUsageTelemetry(const Context& ctx,
                                                              const config::AgentConfiguration& cfg,
                                                              const std::string& version);

// The part after the DSN list: builds the submitters over the `metrics`
// settings and starts the manager over `collector`.
std::unique_ptr<UsageTelemetry> InitializeUsageTelemetry(
    const Context& ctx, const config::MetricsConfiguration& metrics,
    std::unique_ptr<submitter::Collector> collector, const std::string& version,
    const std::vector<submitter::HTTPClientOption>& http_options = {});

}  // namespace sentrel::usage
