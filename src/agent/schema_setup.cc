#include "agent/schema_setup.h"

#include <algorithm>
#include <string>

#include "agent/server_connection.h"
#include "base/error.h"
#include "log/log.h"
#include "schema/exporter/pass_through_exporter.h"
#include "schema/provider/onprem_provider.h"
#include "schema/provider/sidecar_provider.h"

namespace sentrel::agent {

std::vector<std::unique_ptr<schema::exporter::Provider>> InitializeSchemaProviders(
    const Context& ctx, const config::AgentConfiguration& cfg, workpool::ProviderWorkpool& pool,
    std::shared_ptr<schema::exporter::SchemaClient> client,
    const schema::ddl::SentrelMigrationPublicClient* migrations, db::BackgroundRetry retry) {
  std::vector<std::unique_ptr<schema::exporter::Provider>> built;
  built.push_back(
      schema::provider::NewSidecarSchemaProvider(cfg.agent.project_id, cfg.provider.sidecar));
  auto onprem = schema::provider::NewOnpremSchemaProvider(cfg.agent.project_id, migrations,
                                                          cfg.provider.onprem);
  onprem->SetBackgroundRetry(std::move(retry));
  built.push_back(std::move(onprem));
  auto find = [&](const std::string& id) {
    return std::find_if(built.begin(), built.end(),
                        [&](const auto& p) { return p && p->ID() == id; });
  };
  std::vector<std::unique_ptr<schema::exporter::Provider>> selected;
  for (const auto& id : cfg.agent.schema_providers) {
    auto it = find(id);
    if (it == built.end()) {
      if (std::any_of(selected.begin(), selected.end(),
                      [&](const auto& p) { return p->ID() == id; }))
        continue;  // listed twice
      log::Fatal().Str("id", id).Msg("could not find schema provider for id");
      continue;
    }
    selected.push_back(std::move(*it));
  }
  for (const auto& id : cfg.agent.providers) {
    if (auto it = find(id); it != built.end()) selected.push_back(std::move(*it));
  }
  for (auto& provider : selected) {
    std::shared_ptr<workpool::ItemChannel> channel;
    try {
      channel = provider->Start(ctx, cfg.provider.onprem.schema_export_max_workers);
    } catch (...) {
      throw Wrap("error starting provider");
    }
    try {
      pool.RegisterChannel(provider->ID() + "_schema", channel);
    } catch (...) {
      throw Wrap("failed to register schema provider with work pool");
    }
  }
  pool.RegisterExporter<schema::exporter::ProjectScopedSchema>(
      std::make_shared<schema::exporter::PassThroughSchemaExporter>(
          std::move(client), cfg.general.client.scope_grpc_header, CallTimeout(cfg)));
  return selected;
}

}  // namespace sentrel::agent
