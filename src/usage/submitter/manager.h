// The usage manager: one collection and submission at once, then one per
// tick of the submission interval (12 h by default), for the life of the
// process.
//
// Schedule. A failure that the submitter marks retryable at a regular tick
// starts a failure streak: the back-off is reset and the ticker's period
// becomes its next delay (1 min × 1.5, ±50 %, at most 1 h); further
// retryable failures draw further delays while the streak has lasted less
// than 15 minutes, then the period returns to the interval. A final failure
// leaves the period as it is; a success resets the back-off and the period.
// The failure of the first submission never changes the schedule.
//
// Threads: `Run` blocks the calling task; collector, submitter and back-off
// are used from that task only. The clock is injectable, so a test runs
// hours of schedule at once.
#pragma once

#include <functional>
#include <memory>

#include "base/backoff.h"
#include "base/clock.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::submitter {

class Manager;
using ManagerOption = std::function<void(Manager&)>;

inline constexpr Duration kDefaultSubmissionInterval = std::chrono::hours(12);

class Manager {
 public:
  Manager(Collector& collector, Submitter& submitter,
          const std::vector<ManagerOption>& options = {});

  // Collects and submits until `ctx` ends, then throws the Context's error.
  void Run(const Context& ctx);
  // One collection and submission; throws its failure.
  void Submit(const Context& ctx);

  Duration interval() const { return interval_; }

 private:
  friend ManagerOption WithSubmissionInterval(Duration interval);
  friend ManagerOption WithClock(Clock& clock);
  friend ManagerOption WithRandomSource(RandomSource random);

  Collector& collector_;
  Submitter& submitter_;
  Duration interval_{};
  Clock* clock_ = &RealClock();
  RandomSource random_ = DefaultRandomSource();
};

// Zero or negative means the default interval.
ManagerOption WithSubmissionInterval(Duration interval);
ManagerOption WithClock(Clock& clock);
ManagerOption WithRandomSource(RandomSource random);

}  // namespace sentrel::usage::submitter
