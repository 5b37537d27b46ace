// For tests: the service database's table of stored table schemas, to be
// created in a database of a test's own.
#pragma once

namespace sentrel::schema {

inline constexpr const char* kTableSchemasTestTable = R"sql(
  CREATE SCHEMA IF NOT EXISTS sentrel;
  CREATE TABLE sentrel.tableschemas (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    project_id text NOT NULL, cluster_id text NOT NULL, resource_id text NOT NULL,
    database_name text NOT NULL, schema_name text NOT NULL,
    schema jsonb NOT NULL, hash bytea NOT NULL);
)sql";

}  // namespace sentrel::schema
