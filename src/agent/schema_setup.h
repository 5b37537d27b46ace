// Start-up of the schema flow: both schema providers are built in every
// deployment; those whose ids are listed in `schema_providers` (or in
// `providers`) of the `agent` section are started, and their channels
// registered in the work pool as "<id>_schema", with one
// PassThroughSchemaExporter for the items.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "config/configuration.h"
#include "db/background_retry.h"
#include "schema/ddl/migration_client.h"
#include "schema/exporter/project_scoped_schema.h"
#include "schema/exporter/schema_client.h"
#include "workpool/provider_workpool.h"

namespace sentrel::agent {

// Returns the started providers, which must outlive the pool's use of their
// channels. An unknown id ends the process through the fatal entry "could not
// find schema provider for id"; throws "error starting provider: <cause>" or
// "failed to register schema provider with work pool: <cause>". The
// on-premises workers whose database does not answer at start go to `retry`.
std::vector<std::unique_ptr<schema::exporter::Provider>> InitializeSchemaProviders(
    const Context& ctx, const config::AgentConfiguration& cfg, workpool::ProviderWorkpool& pool,
    std::shared_ptr<schema::exporter::SchemaClient> client,
    const schema::ddl::SentrelMigrationPublicClient* migrations, db::BackgroundRetry retry);

}  // namespace sentrel::agent
