// For tests: the service database's table of full schemas, one row per
// project and resource, to be created in a database of a test's own.
#pragma once

namespace sentrel::db::schemas {

inline constexpr const char* kSchemasTestTable = R"sql(
  CREATE SCHEMA IF NOT EXISTS sentrel;
  CREATE TABLE sentrel.schemas (
    id bigserial PRIMARY KEY,
    created_at timestamp NOT NULL DEFAULT now(),
    project_id text NOT NULL,
    resource_id text NOT NULL,
    schema jsonb,
    CONSTRAINT project_resource_id UNIQUE (project_id, resource_id));
)sql";

}  // namespace sentrel::db::schemas
