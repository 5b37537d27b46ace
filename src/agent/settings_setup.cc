#include "agent/settings_setup.h"

#include <algorithm>
#include <string>

#include "agent/server_connection.h"
#include "base/error.h"
#include "log/log.h"
#include "settings/onprem.h"
#include "settings/sidecar.h"

namespace sentrel::agent {

std::vector<std::unique_ptr<settings::Provider>> StartSettingsExport(
    const Context& ctx, const config::AgentConfiguration& cfg,
    std::shared_ptr<settings::SettingsClient> client, workpool::ProviderWorkpool& pool,
    db::BackgroundRetry retry) {
  std::vector<std::unique_ptr<settings::Provider>> built;
  built.push_back(settings::NewSidecarSettingsProvider(cfg.agent.project_id, cfg.provider.sidecar));
  built.push_back(settings::NewOnpremSettingsProvider(cfg.agent.project_id, cfg.provider.onprem,
                                                      std::move(retry)));

  const auto& listed = cfg.agent.settings_providers;
  for (const auto& id : listed) {
    bool known =
        std::any_of(built.begin(), built.end(), [&](const auto& p) { return p->ID() == id; });
    if (!known) log::Warn().Str("provider", id).Msg("unknown settings provider, ignored");
  }
  std::vector<std::unique_ptr<settings::Provider>> started;
  for (auto& provider : built) {
    if (std::find(listed.begin(), listed.end(), provider->ID()) == listed.end()) continue;
    std::shared_ptr<workpool::ItemChannel> channel;
    try {
      channel = provider->Start(ctx);
    } catch (const std::exception&) {
      throw Wrap("error starting provider");
    }
    pool.RegisterChannel(provider->ID() + "_settings", std::move(channel));
    started.push_back(std::move(provider));
  }
  if (started.empty()) {
    log::Info().Msg("settings collection disabled");
    return started;
  }
  pool.RegisterExporter<settings::ProjectScopedSettings>(
      std::make_shared<settings::PassThroughSettingsExporter>(
          std::move(client), cfg.general.client.scope_grpc_header, CallTimeout(cfg)));
  return started;
}

}  // namespace sentrel::agent
