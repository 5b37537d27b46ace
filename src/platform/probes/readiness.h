// The agent's readiness: false from start until start-up has finished, then
// true until shut-down begins, and false again from then on. Start-up and
// shut-down set it; the probe endpoints read it from their own threads.
#pragma once

#include <atomic>

namespace sentrel::platform::probes {

class Readiness {
 public:
  Readiness() = default;
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  void SetReady() { ready_.store(true, std::memory_order_release); }
  void SetNotReady() { ready_.store(false, std::memory_order_release); }
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ready_{false};
};

}  // namespace sentrel::platform::probes
