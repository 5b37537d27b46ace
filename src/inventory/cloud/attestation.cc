#include "inventory/cloud/attestation.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace sentrel::inventory::cloud {

InstanceMetadata PerformAttestation(const Context& ctx,
                                    const std::vector<std::shared_ptr<Attestor>>& attestors,
                                    Duration timeout) {
  CancelableContext run = WithTimeout(ctx, timeout);
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<InstanceMetadata> winner;  // guarded by mu
  size_t finished = 0;                     // guarded by mu
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(attestors.size());
    for (const auto& attestor : attestors) {
      tasks.emplace_back([&, attestor] {
        std::optional<InstanceMetadata> md;
        try {
          md = attestor->Attest(run);
        } catch (const std::exception&) {
          // One cloud not answering is the normal case.
        }
        std::lock_guard lock(mu);
        if (md && !winner) winner = std::move(md);
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    WaitUntil(run, cv, lock, [&] { return winner.has_value() || finished == attestors.size(); });
    lock.unlock();
    run.Cancel();  // the others stop; the tasks are joined here
  }
  if (winner) return *winner;
  throw ErrNoProviderDetected();
}

}  // namespace sentrel::inventory::cloud
