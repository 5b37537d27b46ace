/*
 * Decides from the configuration whether usage telemetry runs, builds a submitter for each enabled
 * output and runs the submission manager on its own thread. The agent entry point checks the
 * company code and builds the PostgreSQL collector; the second initializer adds the outputs and
 * accepts any collector, which the tests use. The object they return owns all the parts the thread
 * works with and stops the thread before those parts go away.
 */
#include "usage/telemetry.h"

#include "base/duration.h"
#include "log/log.h"
#include "usage/collector.h"

namespace sentrel::usage {

namespace {

// The machine's facts, read afresh at each cycle.
const platform::host::Host& SystemHost() {
  // Built on the first call and kept until the process exits, so the returned reference outlives
  // any collector that holds it.
  static const platform::host::LinuxHost host;
  return host;
}

}  // namespace

UsageTelemetry::UsageTelemetry(const Context& parent,
                               std::unique_ptr<submitter::Collector> collector,
                               std::unique_ptr<submitter::Submitter> submitter,
                               std::vector<submitter::ManagerOption> options)
    : ctx_(WithCancel(parent)),
      collector_(std::move(collector)),
      submitter_(std::move(submitter)),
      manager_(*collector_, *submitter_, options) {
  // Started in the body, once all the members the task uses exist. An exception leaving a thread's
  // function would terminate the process, hence the catch.
  task_ = std::jthread([this] {
    try {
      manager_.Run(ctx_);
    } catch (const std::exception& e) {
      // Cancellation is the normal way for the run to end, so only other exceptions are logged.
      if (!IsError<CanceledError>(e))
        log::Error().Err(e).Msg("failed to run usage metrics collector");
    }
  });
}

UsageTelemetry::~UsageTelemetry() {
  // Cancel must come before the join, which would otherwise wait for as long as the parent Context
  // lives.
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<UsageTelemetry> InitializeAgentUsageTelemetry(const Context& ctx,
                                                              const config::AgentConfiguration& cfg,
                                                              const std::string& version) {
  // Checked before the DSNs are collected, so an agent without a code gets no warnings about empty
  // DSNs either.
  if (cfg.general.metrics.usage.company_code.empty()) return nullptr;
  auto collector = NewPostgresqlCollector(CollectDSNs(cfg.provider), SystemHost());
  return InitializeUsageTelemetry(ctx, cfg.general.metrics, std::move(collector), version);
}

std::unique_ptr<UsageTelemetry> InitializeUsageTelemetry(
    const Context& ctx, const config::MetricsConfiguration& metrics,
    std::unique_ptr<submitter::Collector> collector, const std::string& version,
    const std::vector<submitter::HTTPClientOption>& http_options) {
  const auto& usage = metrics.usage;
  log::Info()
      .Str("company_code", submitter::MaskCompanyCode(usage.company_code))
      .Msg("initializing usage telemetry collector");
  std::vector<std::unique_ptr<submitter::Submitter>> submitters;
  if (usage.output.http.enabled) {
    log::Info()
        .Str("endpoint", platform::http::RedactURL(usage.output.http.url))
        .Msg("configuring usage telemetry collector for remote upload");
    submitters.push_back(std::make_unique<submitter::HTTPClient>(
        usage.output.http.url, usage.company_code, version, http_options));
  }
  if (usage.output.file.enabled) {
    log::Info()
        .Str("path", usage.output.file.path)
        .Msg("configuring usage telemetry collector for local file output");
    submitters.push_back(std::make_unique<submitter::FileClient>(usage.output.file.path,
                                                                 usage.company_code, version));
  }
  // With both outputs off, the "initializing" line has already been logged; the collector is
  // destroyed on return.
  if (submitters.empty()) return nullptr;
  Duration interval = usage.interval;
  // Only warns: the negative value is passed on unchanged, and the manager then reports 12h0m0s as
  // its interval.
  if (interval < Duration::zero()) {
    log::Warn()
        .Str("interval", FormatDuration(interval))
        .Msg("negative usage interval, using 12h0m0s");
  }
  return std::make_unique<UsageTelemetry>(
      ctx, std::move(collector), std::make_unique<submitter::TeeSubmitter>(std::move(submitters)),
      std::vector<submitter::ManagerOption>{submitter::WithSubmissionInterval(interval)});
}

}  // namespace sentrel::usage
