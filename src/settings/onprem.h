// The on-premises settings provider: one worker per node of the configured
// clusters whose settings collection is enabled, in configuration order.
//
// Each worker is a `SettingsPoller` of its node (cluster id = the cluster's
// resource id, node id = the node's, no group, type SELF_HOSTED_ON_PREM) with
// the node's poll and force intervals, and all of them run on the provider's
// one `PollThreads` (made by Start), however many nodes there are. They hand
// their items over on the provider's one unbuffered channel. Standalone
// `databases` with settings enabled are not supported here and only warned
// about.
//
// Start makes every worker first (one that cannot be made throws before any
// database is opened), then opens their databases at most kOpenConcurrency
// at once, on threads of its own that are gone when it returns, and starts
// the workers in order as their databases are open. A worker whose database
// did not answer (db::DidNotAnswer) is logged at error level and handed to
// the background retries the provider was made with: once its database
// answers, it is opened and started there. The first worker in order whose
// database cannot be opened for another reason (or without background
// retries) throws (the opens still under way are cancelled), and the
// workers before it keep running.
//
// Building the provider checks every enabled node's DSN: a DSN that does not
// parse, or whose scheme is not PostgreSQL's, ends the process through a
// fatal log entry (its password masked).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/configuration.h"
#include "db/background_retry.h"
#include "settings/provider.h"

namespace sentrel::settings {

inline constexpr std::string_view kOnpremProviderID = "onprem-settings";
// How many databases Start opens at once.
inline constexpr size_t kOpenConcurrency = 8;

// One worker to build.
struct WorkerSpec {
  Identity identity;
  PollIntervals intervals;
  std::string dsn;
};

// A node's DSN is not a usable PostgreSQL DSN. `phrase()` is the fatal
// entry's message ("failed to parse scheme from DSN: <masked dsn>" or
// "unsupported scheme: <scheme>, only postgresql is supported"); the cause,
// when there is one, is kept.
class NodeDSNError : public Error {
 public:
  NodeDSNError(const std::string& phrase, std::exception_ptr cause)
      : Error(phrase, cause), phrase_(phrase) {}
  explicit NodeDSNError(const std::string& phrase) : Error(phrase), phrase_(phrase) {}
  const std::string& phrase() const { return phrase_; }

 private:
  std::string phrase_;
};

// The workers of `onprem` with the legacy-topology warnings. Throws
// NodeDSNError.
std::vector<WorkerSpec> PlanWorkers(const std::string& project_id,
                                    const config::OnPremConfiguration& onprem);

// Ends the process through log::Fatal where PlanWorkers throws. `retry`
// takes the workers whose database does not answer at start; the retries may
// outlive the provider (what they run for it after it is gone does nothing).
// Empty: such a database fails Start.
std::unique_ptr<Provider> NewOnpremSettingsProvider(const std::string& project_id,
                                                    const config::OnPremConfiguration& onprem,
                                                    db::BackgroundRetry retry = {});

}  // namespace sentrel::settings
