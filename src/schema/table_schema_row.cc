/*
 * Turns a stored table row into a CREATE TABLE text, a stream message and a list of database
 * values. DDL builds its text from the record alone, sorting columns and constraints by name so
 * that their order in the record does not matter, while indexes keep the record's order. Schema
 * and table names go through Quoted and always carry quotes; column and constraint names go
 * through QuoteIdentIfNeeded. The row's methods are const and leave its record as it was.
 */
#include "schema/table_schema_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/text.h"

namespace sentrel::schema {
namespace {

namespace v1 = ::sentrel_stream::v1;

// PostgreSQL 15's keywords that are not unreserved: quote_ident quotes them.
const std::set<std::string_view>& QuotedKeywords() {
  // Built once, on first use; the views point at string literals and stay valid. Entries must be
  // lower case, since a name with capitals is quoted before the lookup is reached.
  static const std::set<std::string_view> k = {
      "all",
      "analyse",
      "analyze",
      "and",
      "any",
      "array",
      "as",
      "asc",
      "asymmetric",
      "authorization",
      "between",
      "bigint",
      "binary",
      "bit",
      "boolean",
      "both",
      "case",
      "cast",
      "char",
      "character",
      "check",
      "coalesce",
      "collate",
      "collation",
      "column",
      "concurrently",
      "constraint",
      "create",
      "cross",
      "current_catalog",
      "current_date",
      "current_role",
      "current_schema",
      "current_time",
      "current_timestamp",
      "current_user",
      "dec",
      "decimal",
      "default",
      "deferrable",
      "desc",
      "distinct",
      "do",
      "else",
      "end",
      "except",
      "exists",
      "extract",
      "false",
      "fetch",
      "float",
      "for",
      "foreign",
      "freeze",
      "from",
      "full",
      "grant",
      "greatest",
      "group",
      "grouping",
      "having",
      "ilike",
      "in",
      "initially",
      "inner",
      "inout",
      "int",
      "integer",
      "intersect",
      "interval",
      "into",
      "is",
      "isnull",
      "join",
      "lateral",
      "leading",
      "least",
      "left",
      "like",
      "limit",
      "localtime",
      "localtimestamp",
      "national",
      "natural",
      "nchar",
      "none",
      "normalize",
      "not",
      "notnull",
      "null",
      "nullif",
      "numeric",
      "offset",
      "on",
      "only",
      "or",
      "order",
      "out",
      "outer",
      "overlaps",
      "overlay",
      "placing",
      "position",
      "precision",
      "primary",
      "real",
      "references",
      "returning",
      "right",
      "row",
      "select",
      "session_user",
      "setof",
      "similar",
      "smallint",
      "some",
      "substring",
      "symmetric",
      "table",
      "tablesample",
      "then",
      "time",
      "timestamp",
      "to",
      "trailing",
      "treat",
      "trim",
      "true",
      "union",
      "unique",
      "user",
      "using",
      "values",
      "varchar",
      "variadic",
      "verbose",
      "when",
      "where",
      "window",
      "with",
      "xmlattributes",
      "xmlconcat",
      "xmlelement",
      "xmlexists",
      "xmlforest",
      "xmlnamespaces",
      "xmlparse",
      "xmlpi",
      "xmlroot",
      "xmlserialize",
      "xmltable",
  };
  return k;
}

// Wraps the name in double quotes and doubles the quotes inside it, so a"b becomes "a""b". Zero
// bytes are dropped, as a PostgreSQL identifier cannot hold them.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Leaves order_id and _tmp bare but quotes Order (capital), 1st (leading digit), order (keyword)
// and the empty name. Bytes outside ASCII also lead to quoting.
std::string QuoteIdentIfNeeded(const std::string& name) {
  bool plain = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  if (plain && QuotedKeywords().count(name) == 0) return name;
  return Quoted(name);
}

std::string TableSchemaRow::DDL() const {
  const std::string table = Quoted(schema_name) + "." + Quoted(schema.name());
  // A partition takes its columns from the parent, so its statement is just the parent's name and
  // the partition bound, and the method returns before columns, constraints and indexes.
  if (schema.has_parent()) {
    return fmt::format("CREATE TABLE {} PARTITION OF {} {}", table,
                       Quoted(schema_name) + "." + Quoted(schema.parent().table_name()),
                       schema.parent().partition_constraint());
  }
  std::string out = "CREATE TABLE " + table + " (";
  if (!schema.columns().empty()) {
    // Map iteration order is undefined; sorting keeps the text the same from call to call.
    std::vector<std::string> names;
    for (const auto& [name, column] : schema.columns()) names.push_back(name);
    std::sort(names.begin(), names.end());
    out += "\n";
    for (size_t i = 0; i < names.size(); ++i) {
      const v1::Column& c = schema.columns().at(names[i]);
      // The separator goes before every column but the first, so the last one has no trailing
      // comma.
      if (i > 0) out += ",\n";
      out += fmt::format("    {} {}", QuoteIdentIfNeeded(names[i]), c.data_type());
      if (!c.is_nullable()) out += " NOT NULL";
      // The default is an SQL expression, not a name or a literal, so it is written without
      // quoting.
      if (c.has_default_value()) out += " DEFAULT " + c.default_value();
    }
  }
  if (schema.constraints_size() > 0) {
    // Sorts pointers, since the method is const and the record's own order must stay. The stable
    // sort keeps constraints of equal name in record order.
    std::vector<const v1::Constraint*> sorted;
    for (const auto& c : schema.constraints()) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->name() < b->name(); });
    for (const auto* c : sorted) {
      out += fmt::format(",\n    CONSTRAINT {} {}", QuoteIdentIfNeeded(c->name()), c->definition());
    }
  }
  if (!schema.columns().empty()) out += "\n";
  out += ")";
  // Both conditions are needed: partition data on a record of another type adds no clause.
  if (schema.has_partition() && schema.type() == TableSchema::PARTITIONED_TABLE) {
    out += "\nPARTITION BY " + schema.partition().partition_key();
  }
  out += ";";
  if (schema.indexes_size() > 0) {
    out += "\n\n";
    for (const auto& index : schema.indexes()) {
      // PostgreSQL creates the index of a primary key or unique constraint itself, under the
      // constraint's name. Writing it out again would make the script fail on a name that already
      // exists.
      bool backs_constraint =
          std::any_of(schema.constraints().begin(), schema.constraints().end(),
                      [&](const v1::Constraint& c) { return c.name() == index.name(); });
      if (!backs_constraint) out += index.ddl() + ";\n";
    }
  }
  // Removes the newline after the last index, and the blank line left over when every index was
  // skipped: ");" plus two newlines becomes ");".
  return std::string(TrimSpace(out));
}

// Returns a copy of the first constraint typed PRIMARY, so the result does not depend on the row's
// lifetime; a table without one gives nullopt.
std::optional<v1::Constraint> TableSchemaRow::PrimaryKey() const {
  for (const auto& c : schema.constraints()) {
    if (c.type() == v1::Constraint::PRIMARY) return c;
  }
  return std::nullopt;
}

// The message owns a full copy of the schema, so later changes to the row do not reach it.
v1::TableSchemaMessage TableSchemaRow::StreamMessage() const {
  v1::TableSchemaMessage m;
  m.set_project_id(project_id);
  m.set_cluster_id(cluster_id);
  m.set_resource_id(resource_id);
  m.set_database_name(database_name);
  m.set_schema_name(schema_name);
  *m.mutable_schema() = schema;
  return m;
}

std::vector<db::Value> TableSchemaRow::ToRow() const {
  // Hash sorts lists inside the record it gets, which a const method must not do to its own.
  // Braced initialisers are evaluated left to right, so the JSON is taken before that sort and
  // keeps the original list order. The hash is stored as 32 raw bytes.
  TableSchema copy = schema;
  return {project_id,  cluster_id,          resource_id,           database_name,
          schema_name, schema::Value(copy), db::Bytes{Hash(&copy)}};
}

}  // namespace sentrel::schema
