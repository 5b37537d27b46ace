// For tests and benchmarks: the service database's estate table with the
// columns and index the repository relies on, to be created in a database of
// their own.
#pragma once

namespace sentrel::db::estate {

inline constexpr const char* kEstateTestTable = R"sql(
  CREATE SCHEMA IF NOT EXISTS sentrel;
  CREATE TABLE sentrel.estate (
    id bigserial PRIMARY KEY,
    ingestion_id bigint NOT NULL,
    project_id text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    type text NOT NULL,
    resource_id text NOT NULL,
    tags text[] NOT NULL,
    active boolean NOT NULL,
    metadata jsonb NOT NULL);
  CREATE INDEX estate_resource_created ON sentrel.estate (resource_id, created_at DESC);
)sql";

}  // namespace sentrel::db::estate
