#include "link/grpcclient/retry.h"

#include "log/log.h"

namespace sentrel::link::grpcclient {

bool RetryUntilSuccess(const Context& ctx, std::string_view what,
                       const std::function<void()>& attempt, BackoffPolicy policy, Clock& clock) {
  Backoff backoff(policy);
  while (!ctx.Done()) {
    try {
      attempt();
      return true;
    } catch (const std::exception& e) {
      if (ctx.Done()) return false;
      Duration delay = backoff.Next();
      log::Warn().Err(e).Dur("retry_in", delay).Msgf("{} failed, retrying", what);
      if (!clock.SleepFor(ctx, delay)) return false;
    }
  }
  return false;
}

}  // namespace sentrel::link::grpcclient
