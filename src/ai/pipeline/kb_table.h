// The test of the knowledge-base table a pipeline writes into: the table a
// knowledge-base step names (`kb_table_name`) must be a knowledge base the
// extension has registered, and the pipeline role `visual_pipeline_user`
// must be allowed to read it and insert into it.
//
// Runs on the caller's connection, outside any transaction and under the
// connection's own login role. The table name only ever travels as a bound
// parameter.
#pragma once

#include <string>

#include "base/context.h"
#include "db/pgx.h"
#include "db/select.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai::pipeline {

// The pipeline role, under which every pipeline write runs.
inline constexpr const char* kVisualPipelineUser = "visual_pipeline_user";

// Selects "schema" and "relation" of mnex.resolve_relation_schema($1), with
// $1 the table name (bare or schema-qualified).
db::SelectBuilder::Statement buildResolveRelationSchemaQuery(const std::string& table_name);

// Selects 1 from mnex.knowledge_bases for the registered table in that
// schema and relation that `visual_pipeline_user` may SELECT from and INSERT
// into ($1 schema, $2 relation, $3 and $4 the role), LIMIT 1.
db::SelectBuilder::Statement buildKBLookupQuery(const std::string& schema,
                                                const std::string& relation);

// Nothing to do when no knowledge-base step names a table. Throws
// KBTableNotFoundError when the table does not exist (SQLSTATE 42P01) or is
// not a usable knowledge base; Error "failed to resolve relation schema for
// "<name>": <cause>" or "failed to check knowledge base for
// <schema>.<relation>: <cause>" for other failures.
void validateKBTableName(const Context& ctx, db::Querier& conn,
                         const sentr::model::MNEXPipelineConfiguration& config);

}  // namespace sentrel::ai::pipeline
