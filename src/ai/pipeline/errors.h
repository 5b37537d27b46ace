// The errors of the pipeline work that callers tell apart by type (also
// through wrapping), and the existence probe that the pipeline manager and
// the set-up checker run their catalogue tests through.
#pragma once

#include <exception>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/pgx.h"
#include "db/select.h"

namespace sentrel::ai::pipeline {

// "pipeline <name> not found in database <database>".
class NotFoundError : public Error {
 public:
  NotFoundError(std::string pipeline_name, std::string database_name);
  const std::string& pipelineName() const { return pipeline_name_; }
  const std::string& databaseName() const { return database_name_; }

 private:
  std::string pipeline_name_;
  std::string database_name_;
};

// The knowledge-base table a pipeline names is not registered, or the
// pipeline role may not read and insert into it. The name shows twice: in
// double quotes with escapes, then as it is.
class KBTableNotFoundError : public Error {
 public:
  explicit KBTableNotFoundError(std::string kb_table_name);
  const std::string& kbTableName() const { return kb_table_name_; }

 private:
  std::string kb_table_name_;
};

// "MNEX extension is not available in the operand": the server does not
// offer the extension for installation.
class MNEXExtensionNotAvailableError : public Error {
 public:
  MNEXExtensionNotAvailableError() : Error("MNEX extension is not available in the operand") {}
};

NotFoundError NewNotFoundError(std::string pipeline_name, std::string database_name);
KBTableNotFoundError NewKBTableNotFoundError(std::string kb_table_name);

// Whether `e` is, or wraps, an error of that type.
bool IsNotFoundError(const std::exception& e);
bool IsKBTableNotFoundError(const std::exception& e);

// Runs `query` (which selects one integer column, normally the constant 1)
// for one row: true for a row, false when there is none. A statement that
// cannot be built throws Error "failed to build query: <cause>"; any other
// failure (the server's own error among them) is rethrown unchanged.
bool queryExists(const Context& ctx, db::Querier& conn, const db::SelectBuilder& query);

}  // namespace sentrel::ai::pipeline
