// A stored table schema: the row record of `sentrel.tableschemas` in the
// service's own database, its DDL rendering and its stream message.
//
// `DDL` renders the stored table as SQL. A qualified name is always quoted
// ("schema"."table"); column and constraint names are quoted only when they
// are not plain lower-case identifiers (PostgreSQL's quote_ident rule), so
// ordinary names print bare and no name can carry SQL text. Index definitions
// are the server's own texts (already quoted).
//
// Plain values; safe from any thread as far as the record is not hashed
// meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "schema/table_schema.h"

namespace sentrel::schema {

struct TableSchemaRow {
  std::string id;
  db::Timestamp created_at{};
  db::Timestamp updated_at{};
  std::string project_id;
  std::string cluster_id;
  std::string resource_id;
  std::string database_name;
  std::string schema_name;  // the Postgres schema that holds the table
  TableSchema schema;
  std::string hash;  // the structural hash (bytes)

  std::string DDL() const;
  // The first PRIMARY constraint, or none.
  std::optional<::sentrel_stream::v1::Constraint> PrimaryKey() const;
  ::sentrel_stream::v1::TableSchemaMessage StreamMessage() const;
  // project id, cluster id, resource id, database name, schema name, the
  // record's JSON form and a freshly computed hash of the record.
  std::vector<db::Value> ToRow() const;
};

// `name` as PostgreSQL's quote_ident writes it: bare when it is a plain
// lower-case identifier that is no reserved word, else in double quotes with
// embedded quotes doubled.
std::string QuoteIdentIfNeeded(const std::string& name);

}  // namespace sentrel::schema
