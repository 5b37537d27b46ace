// Retrying a call until the server answers.
#pragma once

#include <functional>
#include <string_view>

#include "base/backoff.h"
#include "base/clock.h"

namespace sentrel::link::grpcclient {

// The wait for the server at start-up: from 1 s, doubling, at most 30 s
// between attempts, without a limit on their number.
inline constexpr BackoffPolicy kServerWaitPolicy{std::chrono::seconds(1), std::chrono::seconds(30),
                                                 2.0, 0.0};

// Calls `attempt` until it returns without throwing; waits between attempts
// by `policy` on `clock`, logging each failure under `what`. Returns false
// when `ctx` ends first.
bool RetryUntilSuccess(const Context& ctx, std::string_view what,
                       const std::function<void()>& attempt,
                       BackoffPolicy policy = kServerWaitPolicy, Clock& clock = RealClock());

}  // namespace sentrel::link::grpcclient
