/*
 * Builds the typed pipeline errors, tests for them through wrapping, and runs existence queries.
 * The texts are composed in the constructors, and the factory functions only forward their
 * arguments.
 */
#include "ai/pipeline/errors.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"
#include "db/errors.h"

namespace sentrel::ai::pipeline {

// The base class is initialised first, so the message is formatted while both strings are intact;
// only then are they moved into the members.
NotFoundError::NotFoundError(std::string pipeline_name, std::string database_name)
    : Error(fmt::format("pipeline {} not found in database {}", pipeline_name, database_name)),
      pipeline_name_(std::move(pipeline_name)),
      database_name_(std::move(database_name)) {}

// Quote gives the escaped form for the first mention, while the second takes the name unchanged.
KBTableNotFoundError::KBTableNotFoundError(std::string kb_table_name)
    : Error(fmt::format("kb_table_name {} is not a registered knowledge base or "
                        "visual_pipeline_user may not have SELECT and INSERT permissions on "
                        "kb_table_name {}",
                        Quote(kb_table_name), kb_table_name)),
      kb_table_name_(std::move(kb_table_name)) {}

NotFoundError NewNotFoundError(std::string pipeline_name, std::string database_name) {
  return NotFoundError(std::move(pipeline_name), std::move(database_name));
}

KBTableNotFoundError NewKBTableNotFoundError(std::string kb_table_name) {
  return KBTableNotFoundError(std::move(kb_table_name));
}

bool IsNotFoundError(const std::exception& e) { return IsError<NotFoundError>(e); }

bool IsKBTableNotFoundError(const std::exception& e) { return IsError<KBTableNotFoundError>(e); }

bool queryExists(const Context& ctx, db::Querier& conn, const db::SelectBuilder& query) {
  db::SelectBuilder::Statement s;
  try {
    s = query.ToSql();
  } catch (...) {
    throw Wrap("failed to build query");
  }
  try {
    int64_t one = 0;
    // The value is scanned and dropped: the row's presence is the answer, so even a selected 0
    // counts as existing.
    conn.QueryRow(ctx, s.sql, s.args).Scan(one);
    return true;
  } catch (const db::NoRowsError&) {
    return false;
  }
}

}  // namespace sentrel::ai::pipeline
