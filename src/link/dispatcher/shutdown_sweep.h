// How the agent leaves its cluster without stranding objects in deletion.
//
// The resource stream controllers put the stream finalizer
// (`<agent domain>/stream-finalizer`) on what they stream. Two things keep
// those finalizers from outliving the agent:
//   * the agent-shutdown finalizer (`<agent domain>/agent-shutdown-sweep`) on
//     the agent's own ServiceAccount, installed at start and released at the
//     end of every shut-down, so that the ServiceAccount (and with it the
//     agent's access) cannot go while the agent still runs;
//   * the shut-down sweep: when the agent's own Deployment is being deleted or
//     gone, the stream finalizer is stripped from every object of every
//     streamed kind, within a budget taken from the pod's grace period, so
//     that the release above still fits after it.
//
// Every read goes straight to the API server (`reader`, never a cache);
// writes are JSON merge patches that carry the resource version read, retried
// on conflict (the sweep also on too-many-requests) at most 4 times with waits
// of 10 ms, 50 ms and 250 ms, each up to 10 % longer.
//
// Threads: the calls run on their caller's thread; the sweep adds up to 4
// tasks of its own, joined before it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "platform/kube/client.h"
#include "platform/kube/group_version.h"
#include "platform/prom/counter.h"

namespace sentrel::link::dispatcher {

// The agent's own Deployment; incomplete when a part is empty.
struct DeploymentRef {
  std::string name;
  std::string namespace_;

  bool Complete() const { return !name.empty() && !namespace_.empty(); }
};

// "<agent domain>/stream-finalizer".
const std::string& StreamFinalizer();
// "<agent domain>/agent-shutdown-sweep".
const std::string& AgentShutdownFinalizer();

// `kvo_sentrel_stream_finalizers_stripped_total`, registered in the default
// registry when the program starts.
platform::prom::Counter& FinalizersStripped();

// One streamed kind as the sweep sees it.
class StreamFinalizerTargeter {
 public:
  virtual ~StreamFinalizerTargeter() = default;
  // The kind and which of its objects to look at; throws when it cannot say.
  virtual std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter>
  StreamFinalizerTargets() const = 0;
};

struct SweepOptions {
  // The retry waits; null for the real clock. Budgets are deadlines of the
  // Context, on its own timer.
  Clock* clock = nullptr;
};

struct EnsureResult {
  std::string service_account;
  // terminationGracePeriodSeconds of the Deployment's pod template, when it
  // was read and sets one.
  std::optional<int64_t> grace_period_seconds;
  std::exception_ptr error;  // null on success
};

// Installs the agent-shutdown finalizer on the ServiceAccount of the
// Deployment's pod template ("default" when it names none) and returns that
// name, also when the install failed (then with the error). An incomplete
// reference or a missing Deployment give "" (logged); a missing or deleting
// ServiceAccount its name without a patch.
EnsureResult EnsureAgentShutdownFinalizer(const Context& ctx, platform::kube::ApiReader& reader,
                                          platform::kube::Client& writer,
                                          const DeploymentRef& deployment,
                                          const SweepOptions& options = {});

// Removes the agent-shutdown finalizer again. Nothing to do (empty names, a
// missing ServiceAccount or finalizer) and forbidden reads or patches
// (warned) are successes; throws on other failures.
void ReleaseAgentShutdownFinalizer(const Context& ctx, platform::kube::ApiReader& reader,
                                   platform::kube::Client& writer, const std::string& namespace_,
                                   const std::string& service_account,
                                   const SweepOptions& options = {});

// The sweep's budget for a pod template's grace period (nullopt: not set).
Duration SweepBudgetFromGracePeriod(std::optional<int64_t> grace_seconds);
// The longest ReleaseStreamFinalizers takes for a Deployment with that grace
// period: its look at the Deployment and the sweep's budget.
Duration SweepDurationLimit(std::optional<int64_t> grace_seconds);

// The shut-down sweep: nothing unless the Deployment is being deleted or
// gone. Kinds are swept at most 4 at once; a kind the cluster does not serve
// is skipped. Only finalizers the sweep's own patches took off are counted
// (not those someone else removed first, nor those of objects gone before
// the patch). Throws an Error joining every failure (one line each) after
// everything was tried.
void ReleaseStreamFinalizers(const Context& ctx, platform::kube::ApiReader& reader,
                             platform::kube::Client& writer,
                             const std::vector<std::shared_ptr<StreamFinalizerTargeter>>& targets,
                             const DeploymentRef& deployment, const SweepOptions& options = {});

}  // namespace sentrel::link::dispatcher
