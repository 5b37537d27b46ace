// The fake provider ("fake"): synthetic ingestion items at random
// intervals, read from no source, for trying the road to the server.
//
// Its one task sleeps 0 to 999 ms (on the injected clock) before each item
// and sends it on the unbuffered channel; the task ends with the Context
// given to `Start` (also while it waits for the work pool to take an item)
// and is joined by `Shutdown`. Items: project "fake_proj_0" or
// "fake_proj_1"; version "fake/v1", type "dummy", id "fake-<random 63-bit
// number>"; unspecified metadata with the five entries foo, baz, org_id,
// tags and project_id (drawn apart from the item's project); callbacks that
// only log.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"
#include "inventory/contracts.h"

namespace sentrel::inventory {

class FakeProvider : public Provider {
 public:
  explicit FakeProvider(Clock& clock = RealClock());
  ~FakeProvider() override;

  std::string ID() const override { return "fake"; }
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void Shutdown() override;

 private:
  void Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel);

  Clock& clock_;
  std::optional<CancelableContext> run_;
  std::jthread task_;
};

}  // namespace sentrel::inventory
