// Start-up's part of settings export: builds both settings providers (so
// that a bad on-premises node ends the process whatever is selected), starts
// those listed in `settings_providers`, registers their channels as
// "<id>_settings" and one pass-through settings exporter in the work pool.
// With none listed it logs "settings collection disabled" and registers
// nothing.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "db/background_retry.h"
#include "settings/export.h"
#include "settings/provider.h"
#include "workpool/provider_workpool.h"

namespace sentrel::agent {

// Returns the started providers; keep them as long as the pool runs. Throws
// "error starting provider: ..." when one cannot start. The on-premises
// workers whose database does not answer at start go to `retry`.
std::vector<std::unique_ptr<settings::Provider>> StartSettingsExport(
    const Context& ctx, const config::AgentConfiguration& cfg,
    std::shared_ptr<settings::SettingsClient> client, workpool::ProviderWorkpool& pool,
    db::BackgroundRetry retry);

}  // namespace sentrel::agent
