/*
 * Checks that the knowledge-base table named in a pipeline configuration can be used by the
 * pipeline role. The server first resolves the name to schema and relation, and a second query
 * then looks for that pair among the registered knowledge bases, with both privileges.
 */
#include "ai/pipeline/kb_table.h"

#include <fmt/format.h>

#include <cstdint>

#include "ai/pipeline/errors.h"
#include "ai/pipeline/steps.h"
#include "base/text.h"
#include "db/errors.h"

namespace sentrel::ai::pipeline {

// The placeholder sits in the FROM text, which takes no arguments here, so the argument is set
// after the statement is built.
db::SelectBuilder::Statement buildResolveRelationSchemaQuery(const std::string& table_name) {
  db::SelectBuilder::Statement s = db::SelectBuilder()
                                       .Columns({"schema", "relation"})
                                       .From("mnex.resolve_relation_schema($1)")
                                       .ToSql();
  s.args = {table_name};
  return s;
}

db::SelectBuilder::Statement buildKBLookupQuery(const std::string& schema,
                                                const std::string& relation) {
  return db::SelectBuilder()
      .Columns({"1"})
      .From("mnex.knowledge_bases")
      .Where("vector_schema = ?", {schema})
      .Where("vector_table = ?", {relation})
      .Where("has_table_privilege(?, format('%I.%I', vector_schema, vector_table), 'SELECT')",
             {kVisualPipelineUser})
      .Where("has_table_privilege(?, format('%I.%I', vector_schema, vector_table), 'INSERT')",
             {kVisualPipelineUser})
      .Limit(1)
      .ToSql();
}

void validateKBTableName(const Context& ctx, db::Querier& conn,
                         const sentr::model::MNEXPipelineConfiguration& config) {
  const std::string name = extractKBTableName(config);
  // A configuration without a knowledge-base table has nothing to check and passes.
  if (name.empty()) return;

  db::SelectBuilder::Statement resolve;
  try {
    resolve = buildResolveRelationSchemaQuery(name);
  } catch (...) {
    throw Wrap("failed to build resolve relation query");
  }
  std::string schema, relation;
  try {
    conn.QueryRow(ctx, resolve.sql, resolve.args).Scan(schema, relation);
  } catch (const std::exception& e) {
    const db::PgError* pg = FindError<db::PgError>(e);
    // 42P01 is PostgreSQL's undefined_table; other failures are wrapped so that they are not taken
    // for a missing table.
    if (pg != nullptr && pg->code() == "42P01") throw KBTableNotFoundError(name);
    throw Wrap(fmt::format("failed to resolve relation schema for {}", Quote(name)));
  }

  db::SelectBuilder::Statement lookup = buildKBLookupQuery(schema, relation);
  try {
    int64_t one = 0;
    conn.QueryRow(ctx, lookup.sql, lookup.args).Scan(one);
  } catch (const db::NoRowsError&) {
    // No row can mean an unregistered table or a missing SELECT or INSERT privilege; the query
    // does not tell them apart.
    throw KBTableNotFoundError(name);
  } catch (...) {
    throw Wrap(fmt::format("failed to check knowledge base for {}.{}", schema, relation));
  }
}

}  // namespace sentrel::ai::pipeline
