#include "apis/postgres/quon.h"

#include "base/child_process.h"

namespace sentrel::apis::postgres {

bool ProbeQUON(const Context& ctx, Duration time_limit) {
  return RunCommand(ctx, {kQUONServerExecutable, "--help"}, time_limit).Succeeded();
}

bool IsQUONAvailable() {
  static const bool available = ProbeQUON(Context::Background());
  return available;
}

}  // namespace sentrel::apis::postgres
