/*
 * Guards the agent's own ServiceAccount with a finalizer and, once its Deployment is going away,
 * takes the stream finalizer off the objects of the given kinds. Each change is a read, an edited
 * copy and a merge patch locked to the version read, run under one shared retry helper. The sweep
 * decides from the Deployment whether to act and for how long; worker threads then pull kinds from
 * a shared index and page through their objects. The ServiceAccount must be released after the
 * sweep, which still needs that account's access.
 */
#include "link/dispatcher/shutdown_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/error.h"
#include "config/domains.h"
#include "log/log.h"
#include "metrics/default_registry.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::link::dispatcher {

namespace prom = platform::prom;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Registers at static initialisation, so that a scrape shows the family
// from the program's start.
[[maybe_unused]] prom::Counter& kSweepCounterAtStart = FinalizersStripped();

constexpr Duration kDeploymentReadLimit = 10s;
// Applies when the pod template sets no grace period, and also when the Deployment is already gone
// and there is none to read.
constexpr Duration kBudgetWithoutGrace = 80s;
constexpr Duration kMinSweepBudget = 30s;
// The part of the grace period held back from the sweep for the work after it: 100 s of grace
// leaves 60 s for sweeping.
constexpr Duration kReleaseHeadroom = 40s;
constexpr size_t kMaxParallelKinds = 4;
// Objects asked for per list request; 450 objects arrive as pages of 200, 200 and 50.
constexpr int64_t kSweepPageSize = 200;

const platform::kube::GroupVersionKind kDeploymentKind{"apps", "v1", "Deployment"};
const platform::kube::GroupVersionKind kServiceAccountKind{"", "v1", "ServiceAccount"};

// At most 4 attempts while `retry` holds for the failure, waiting 10 ms,
// 50 ms and 250 ms between them, each up to 10 % longer.
template <typename Attempt, typename Retry>
void WithSweepRetries(const Context& ctx, Clock& clock, Attempt attempt, Retry retry) {
  static constexpr Duration kPauses[] = {10ms, 50ms, 250ms};
  // One generator per thread, because the sweep's workers run this helper at the same time and the
  // generator is not synchronised.
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int n = 0;; ++n) {
    try {
      attempt(n);
      return;
    } catch (const std::exception& e) {
      // Giving up at n = 3 also bounds the index below: the pauses used are 0, 1 and 2. The last
      // failure leaves with its own type, so callers can still classify it.
      if (n >= 3 || !retry(e)) throw;
    }
    Duration pause = kPauses[n];
    pause += std::chrono::duration_cast<Duration>(
        pause * std::uniform_real_distribution<double>(0, 0.1)(random));
    // A wait that did not run to its end lets the context throw, so a spent budget does not start
    // another attempt.
    if (!clock.SleepFor(ctx, pause)) ctx.ThrowIfDone();
  }
}

// Kubernetes sets this timestamp when deletion is requested and keeps the object until its last
// finalizer is gone.
bool IsDeleting(const Json& object) {
  return !platform::kube::MetaText(object, "deletionTimestamp").empty();
}

// spec.template.spec.<key> of a Deployment, or null.
const Json* PodSpecMember(const Json& deployment, const char* key) {
  // The result points into the caller's document and is valid only as long as that document lives
  // unchanged. A missing step or one that is not an object gives null; the type of the member
  // itself is left for the caller to check.
  const Json* at = &deployment;
  for (const char* k : {"spec", "template", "spec", key}) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// An empty name counts as unset. "default" is the account Kubernetes gives to pods that name none.
std::string ServiceAccountOf(const Json& deployment) {
  const Json* name = PodSpecMember(deployment, "serviceAccountName");
  if (name && name->is_string() && !name->get<std::string>().empty()) {
    return name->get<std::string>();
  }
  return "default";
}

// A missing or non-integer value gives nullopt, which the budget functions treat differently from
// a short grace period.
std::optional<int64_t> GracePeriodOf(const Json& deployment) {
  const Json* g = PodSpecMember(deployment, "terminationGracePeriodSeconds");
  if (g && g->is_number_integer()) return g->get<int64_t>();
  return std::nullopt;
}

std::string JoinErrors(const std::vector<std::string>& errors) {
  return fmt::format("{}", fmt::join(errors, "\n"));
}

// The failures of one kind, joined; its count of stripped finalizers.
struct KindOutcome {
  uint64_t stripped = 0;
  std::vector<std::string> errors;
};

// Holds references only and keeps its counts and errors in locals, so one instance serves the
// workers at once without a lock of its own. The reader, writer and clock must outlive it.
class Sweep {
 public:
  Sweep(platform::kube::ApiReader& reader, platform::kube::Client& writer, Clock& clock)
      : reader_(reader), writer_(writer), clock_(clock) {}

  // Walks one kind page by page. An object that fails to patch is recorded and the walk goes on,
  // while a page that cannot be listed ends the kind.
  KindOutcome SweepGVK(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                       const platform::kube::ListFilter& filter) {
    TimePoint start = clock_.Now();
    KindOutcome out;
    uint64_t pages = 0, scanned = 0;
    std::string token;
    // Captures by reference, so it logs the counts as they stand at the moment of the call; the
    // three ways out of the loop share it.
    auto report = [&] {
      log::Info()
          .Str("gvk", platform::kube::KindText(gvk))
          .Dur("duration", clock_.Now() - start)
          .Uint("pages", pages)
          .Uint("scanned", scanned)
          .Uint("patched", out.stripped)
          .Int("errors", static_cast<int64_t>(out.errors.size()))
          .Msg("stream-finalizer sweep target complete");
    };
    for (;;) {
      Json page;
      try {
        page = reader_.ListPage(ctx, gvk, filter, kSweepPageSize, token);
      } catch (const platform::kube::NoKindMatchError&) {
        // The cluster does not serve this kind, so it has no objects to release; the outcome
        // carries no error.
        report();
        return {out.stripped, {}};
      } catch (const std::exception& e) {
        report();
        return {out.stripped, {e.what()}};
      }
      ++pages;
      if (auto items = page.find("items"); items != page.end() && items->is_array()) {
        for (const Json& item : *items) {
          ++scanned;
          try {
            out.stripped += StripPageObject(ctx, gvk, item);
          } catch (const std::exception& e) {
            out.errors.push_back(e.what());
          }
        }
      }
      // The API server hands out a continue token while more objects remain; an empty one marks
      // the last page.
      token = platform::kube::MetaText(page, "continue");
      if (token.empty()) break;
    }
    report();
    return out;
  }

 private:
  // 1 when this call took the finalizer off; throws "patch <ns>/<name>: ...".
  int StripPageObject(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                      const Json& listed) {
    // Objects without the finalizer are settled from the listed copy and cost no request of their
    // own.
    if (!platform::kube::ContainsFinalizer(listed, StreamFinalizer())) return 0;
    const platform::kube::ObjectKey key = platform::kube::KeyOf(listed);
    try {
      if (!StripFinalizerWithRetry(ctx, gvk, key, listed)) return 0;
    } catch (const std::exception& e) {
      // An object that has gone no longer needs releasing, so this is neither an error nor a
      // count.
      if (platform::kube::IsNotFound(e)) return 0;
      throw Error(fmt::format("patch {}/{}: {}", key.namespace_, key.name, e.what()));
    }
    log::Info()
        .Str("gvk", platform::kube::KindText(gvk))
        .Str("name", key.name)
        .Str("namespace", key.namespace_)
        .Msg("released stream finalizer during shutdown");
    return 1;
  }

  // Whether our patch took the finalizer off. Someone else may take it off
  // between the list and a retry after a conflict: then there is nothing to
  // patch, and the finalizer is not ours to count.
  bool StripFinalizerWithRetry(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                               const platform::kube::ObjectKey& key, const Json& listed) {
    // Stays false when an attempt finds the finalizer already missing and returns without a patch.
    bool patched = false;
    WithSweepRetries(
        ctx, clock_,
        [&](int attempt) {
          // The first attempt saves a read by using the listed copy. A retry has to read again:
          // the old resource version would only conflict once more.
          Json current = attempt == 0 ? listed : reader_.Get(ctx, gvk, key);
          Json changed = current;
          if (!platform::kube::RemoveFinalizer(changed, StreamFinalizer())) return;
          // Items of a Kubernetes list usually come without apiVersion and kind, which identify
          // the resource to patch. Setting them on both copies keeps them out of the difference.
          SetKind(current, gvk);
          SetKind(changed, gvk);
          // A JSON merge patch replaces the finalizer list as a whole. Without the lock, a
          // finalizer that another party added since the read would be lost.
          writer_.MergePatch(ctx, current, changed, {.optimistic_lock = true});
          patched = true;
        },
        [](const std::exception& e) {
          return platform::kube::IsConflict(e) || platform::kube::IsTooManyRequests(e);
        });
    return patched;
  }

  static void SetKind(Json& object, const platform::kube::GroupVersionKind& gvk) {
    object["apiVersion"] = platform::kube::GroupVersionText(gvk.group, gvk.version);
    object["kind"] = gvk.kind;
  }

  platform::kube::ApiReader& reader_;
  platform::kube::Client& writer_;
  Clock& clock_;
};

Clock& ClockOf(const SweepOptions& options) { return options.clock ? *options.clock : RealClock(); }

}  // namespace

// Built on first use and kept until the program ends, so callers may hold on to the reference.
const std::string& StreamFinalizer() {
  static const std::string key = fmt::format("{}/stream-finalizer", config::kAgentDomain);
  return key;
}

const std::string& AgentShutdownFinalizer() {
  static const std::string key = fmt::format("{}/agent-shutdown-sweep", config::kAgentDomain);
  return key;
}

// The initialiser runs once even when several threads call first, so the counter is registered a
// single time.
prom::Counter& FinalizersStripped() {
  // Never destroyed, like the registry that holds it.
  static const std::shared_ptr<prom::Counter>* counter = [] {
    auto c = std::make_shared<prom::Counter>(
        prom::Opts{.ns = metrics::kNamespace,
                   .subsystem = "stream",
                   .name = "finalizers_stripped_total",
                   .help = "stream finalizers stripped during the shutdown sweep"});
    metrics::DefaultRegistry().MustRegister({c});
    return new std::shared_ptr<prom::Counter>(std::move(c));
  }();
  return **counter;
}

// --- the agent-shutdown finalizer ---------------------------------------------------

EnsureResult EnsureAgentShutdownFinalizer(const Context& ctx, platform::kube::ApiReader& reader,
                                          platform::kube::Client& writer,
                                          const DeploymentRef& deployment,
                                          const SweepOptions& options) {
  if (!deployment.Complete()) {
    log::Warn()
        .Str("name", deployment.name)
        .Str("namespace", deployment.namespace_)
        .Msg("incomplete deployment ref; skipping agent shutdown finalizer install");
    return {};
  }
  EnsureResult result;
  try {
    Json d = reader.Get(ctx, kDeploymentKind, {deployment.namespace_, deployment.name});
    // Filled in before the account is touched, so a failed install still tells the caller which
    // account to release later.
    result.service_account = ServiceAccountOf(d);
    result.grace_period_seconds = GracePeriodOf(d);
  } catch (const std::exception& e) {
    if (platform::kube::IsNotFound(e)) {
      log::Info()
          .Str("deployment", deployment.name)
          .Msg("own Deployment not found; skipping agent shutdown finalizer install");
      return {};
    }
    result.error = std::make_exception_ptr(Wrap("reading own Deployment"));
    return result;
  }
  const platform::kube::ObjectKey key{deployment.namespace_, result.service_account};
  try {
    // Each attempt reads the account afresh, so a retry after a conflict edits the version that
    // won. Other failures end the loop at once.
    WithSweepRetries(
        ctx, ClockOf(options),
        [&](int) {
          Json sa;
          try {
            sa = reader.Get(ctx, kServiceAccountKind, key);
          } catch (const std::exception& e) {
            if (platform::kube::IsNotFound(e)) {
              log::Info()
                  .Str("serviceaccount", key.name)
                  .Msg("own ServiceAccount not found; skipping agent shutdown finalizer install");
              return;
            }
            throw Wrap("reading own ServiceAccount");
          }
          // Kubernetes rejects new finalizers on an object whose deletion has begun, so a patch
          // here could not succeed.
          if (IsDeleting(sa)) {
            log::Info().Msg(
                "own ServiceAccount is being deleted; not installing agent shutdown finalizer");
            return;
          }
          Json changed = sa;
          // False means that the finalizer is already there, for instance from an earlier run; no
          // patch is sent.
          if (!platform::kube::AddFinalizer(changed, AgentShutdownFinalizer())) return;
          try {
            writer.MergePatch(ctx, sa, changed, {.optimistic_lock = true});
          } catch (const std::exception& e) {
            // Goes on unwrapped so that the retry condition sees the conflict itself; the context
            // text is added below once the attempts are used up.
            if (platform::kube::IsConflict(e)) throw;
            throw Wrap("patching own ServiceAccount to add shutdown finalizer");
          }
          log::Info().Msg("installed agent shutdown finalizer on own ServiceAccount");
        },
        [](const std::exception& e) { return platform::kube::IsConflict(e); });
  } catch (const std::exception& e) {
    result.error =
        platform::kube::IsConflict(e)
            ? std::make_exception_ptr(Wrap("patching own ServiceAccount to add shutdown finalizer"))
            : std::current_exception();
  }
  return result;
}

// Mirrors the install but throws its failures. A plain return inside the attempt counts as success
// and ends the retry loop, which is how the missing and forbidden cases finish.
void ReleaseAgentShutdownFinalizer(const Context& ctx, platform::kube::ApiReader& reader,
                                   platform::kube::Client& writer, const std::string& namespace_,
                                   const std::string& service_account,
                                   const SweepOptions& options) {
  if (namespace_.empty() || service_account.empty()) return;
  const platform::kube::ObjectKey key{namespace_, service_account};
  try {
    WithSweepRetries(
        ctx, ClockOf(options),
        [&](int) {
          Json sa;
          try {
            sa = reader.Get(ctx, kServiceAccountKind, key);
          } catch (const std::exception& e) {
            if (platform::kube::IsNotFound(e)) return;
            if (platform::kube::IsForbidden(e)) {
              log::Warn().Err(e).Msg(
                  "forbidden reading own ServiceAccount during shutdown finalizer release");
              return;
            }
            throw Wrap("reading own ServiceAccount");
          }
          Json changed = sa;
          if (!platform::kube::RemoveFinalizer(changed, AgentShutdownFinalizer())) return;
          try {
            writer.MergePatch(ctx, sa, changed, {.optimistic_lock = true});
          } catch (const std::exception& e) {
            // The account can vanish between the read above and this patch.
            if (platform::kube::IsNotFound(e)) return;
            if (platform::kube::IsForbidden(e)) {
              log::Warn().Err(e).Msg(
                  "forbidden patching own ServiceAccount during shutdown finalizer release");
              return;
            }
            if (platform::kube::IsConflict(e)) throw;
            throw Wrap("patching own ServiceAccount to remove shutdown finalizer");
          }
          log::Info().Msg("released agent shutdown finalizer on own ServiceAccount");
        },
        [](const std::exception& e) { return platform::kube::IsConflict(e); });
  } catch (const std::exception& e) {
    // Conflicts that outlast the retries get the same text here that other patch failures were
    // given inside the attempt.
    if (platform::kube::IsConflict(e))
      throw Wrap("patching own ServiceAccount to remove shutdown finalizer");
    throw;
  }
}

// --- the sweep ----------------------------------------------------------------------

namespace {

// Computes the same value as SweepBudgetFromGracePeriod without its warning, for callers that only
// plan ahead; the two must be changed together. For 50 s of grace, 10 s would remain, so the floor
// of 30 s applies.
Duration SweepBudgetOf(std::optional<int64_t> grace_seconds) {
  if (!grace_seconds) return kBudgetWithoutGrace;
  Duration grace = std::chrono::seconds(*grace_seconds);
  return std::max(grace - kReleaseHeadroom, kMinSweepBudget);
}

}  // namespace

// With 100 s of grace this is 10 s for the read plus 60 s of sweep, 70 s in all.
Duration SweepDurationLimit(std::optional<int64_t> grace_seconds) {
  return kDeploymentReadLimit + SweepBudgetOf(grace_seconds);
}

Duration SweepBudgetFromGracePeriod(std::optional<int64_t> grace_seconds) {
  if (!grace_seconds) return kBudgetWithoutGrace;
  Duration grace = std::chrono::seconds(*grace_seconds);
  if (grace - kReleaseHeadroom >= kMinSweepBudget) return grace - kReleaseHeadroom;
  // Warns only when the floor exceeds the whole grace period. At 50 s the floor merely cuts into
  // the headroom and nothing is logged; at 20 s the pod may be killed before the 30 s are over.
  if (grace < kMinSweepBudget) {
    log::Warn()
        .Dur("termination_grace_period", grace)
        .Dur("min_sweep_budget", kMinSweepBudget)
        .Dur("release_headroom", kReleaseHeadroom)
        .Msg(
            "agent terminationGracePeriodSeconds is shorter than the minimum sweep budget; the "
            "shutdown sweep may be SIGKILLed before it completes, stranding stream finalizers");
  }
  return kMinSweepBudget;
}

void ReleaseStreamFinalizers(const Context& ctx, platform::kube::ApiReader& reader,
                             platform::kube::Client& writer,
                             const std::vector<std::shared_ptr<StreamFinalizerTargeter>>& targets,
                             const DeploymentRef& deployment, const SweepOptions& options) {
  if (!deployment.Complete()) {
    log::Warn().Msg("incomplete deployment ref; skipping stream-finalizer shutdown sweep");
    return;
  }
  Duration budget = kBudgetWithoutGrace;
  try {
    // The read has its own deadline, so a slow answer uses up none of the sweep's budget, which
    // starts further down.
    CancelableContext read_ctx = WithTimeout(ctx, kDeploymentReadLimit);
    Json d = reader.Get(read_ctx, kDeploymentKind, {deployment.namespace_, deployment.name});
    // An agent that merely restarts leaves its Deployment in place. Sweeping then would take the
    // finalizers off objects that are still being streamed.
    if (!IsDeleting(d)) {
      log::Debug().Msg("own Deployment is not being deleted; skipping stream-finalizer sweep");
      return;
    }
    budget = SweepBudgetFromGracePeriod(GracePeriodOf(d));
  } catch (const std::exception& e) {
    // With any other read failure it is unknown whether the Deployment is going, so nothing is
    // swept.
    if (!platform::kube::IsNotFound(e)) throw Wrap("reading own Deployment");
    log::Info().Msg("own Deployment not found; proceeding with finalizer sweep");
  }

  CancelableContext sweep_ctx = WithTimeout(ctx, budget);
  Clock& clock = ClockOf(options);
  TimePoint start = clock.Now();
  Sweep sweep(reader, writer, clock);
  std::atomic<uint64_t> total{0};
  std::mutex errors_mu;  // guards errors
  std::vector<std::string> errors;
  std::atomic<size_t> next{0};
  {
    // Up to 4 workers take the kinds in order; a failure of one kind never
    // stops the others.
    std::vector<std::jthread> workers;
    // An empty target list starts no worker and still reaches the summary.
    size_t n = std::min(kMaxParallelKinds, targets.size());
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&, run = Context(sweep_ctx)] {
        // The atomic increment gives each index to exactly one worker; a worker stops when it
        // draws one past the end.
        for (size_t i = next++; i < targets.size(); i = next++) {
          std::pair<platform::kube::GroupVersionKind, platform::kube::ListFilter> target;
          try {
            target = targets[i]->StreamFinalizerTargets();
          } catch (const std::exception& e) {
            // An exception that left the thread function would end the program, so it becomes a
            // line of text and the worker takes the next kind.
            std::lock_guard lock(errors_mu);
            errors.push_back(fmt::format("resolving targets: {}", e.what()));
            continue;
          }
          KindOutcome outcome = sweep.SweepGVK(run, target.first, target.second);
          total += outcome.stripped;
          if (!outcome.errors.empty()) {
            std::lock_guard lock(errors_mu);
            errors.push_back(fmt::format("sweeping {}: {}", platform::kube::KindText(target.first),
                                         JoinErrors(outcome.errors)));
          }
        }
      });
    }
  }
  // The workers were joined at the end of the block above, so the total and the errors can be read
  // without the lock. Counting comes before the throw, so a sweep with failures still reports what
  // it released.
  FinalizersStripped().Add(static_cast<double>(total.load()));
  log::Info()
      .Dur("duration", clock.Now() - start)
      .Dur("budget", budget)
      .Uint("targets", targets.size())
      .Uint("finalizers_stripped", total.load())
      .Uint("errors", errors.size())
      .Bool("ctx_expired", sweep_ctx.DeadlineExceeded())
      .Msg("stream-finalizer shutdown sweep complete");
  if (!errors.empty()) throw Error(JoinErrors(errors));
}

}  // namespace sentrel::link::dispatcher
