/*
 * Renders a stored table record as SQL and converts it to its stream message and its insert
 * values. The SQL is built front to back in one string: columns, constraints, partitioning, then
 * indexes, while a partition of another table takes a short path of its own. Names go through
 * quoting, whereas data types, defaults, constraint definitions, partition clauses and index
 * statements are copied from the record as they stand.
 */
#include "carried/schema/table_schema_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "db/quote.h"

namespace sentrel::schema {
namespace {

namespace sv1 = ::sentrel_stream::v1;

// Quotes in every case and doubles embedded quotes, so a"b becomes "a""b". Zero bytes are dropped,
// as a PostgreSQL identifier can't hold them.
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

std::string QuoteIdentIfNeeded(const std::string& name) { return db::QuoteIdent(name); }

std::string TableSchemaRow::DDL() const {
  const std::string table = Quoted(schema_name) + "." + Quoted(schema.name());
  // A partition takes its columns from the parent, so only the bound is written and the rest of
  // the record is ignored.
  if (schema.has_parent()) {
    return fmt::format("CREATE TABLE {} PARTITION OF {} {}", table,
                       Quoted(schema_name) + "." + Quoted(schema.parent().table_name()),
                       schema.parent().partition_constraint());
  }
  std::string out = "CREATE TABLE " + table + " (";
  if (!schema.columns().empty()) {
    std::vector<std::string> names;
    for (const auto& [name, column] : schema.columns()) names.push_back(name);
    // The columns are a protobuf map with no defined iteration order; sorting keeps the text the
    // same from call to call.
    std::sort(names.begin(), names.end());
    out += "\n";
    for (size_t i = 0; i < names.size(); ++i) {
      const sv1::Column& c = schema.columns().at(names[i]);
      if (i > 0) out += ",\n";
      out += fmt::format("    {} {}", QuoteIdentIfNeeded(names[i]), c.data_type());
      if (!c.is_nullable()) out += " NOT NULL";
      if (c.has_default_value()) out += " DEFAULT " + c.default_value();
    }
  }
  if (schema.constraints_size() > 0) {
    std::vector<const sv1::Constraint*> sorted;
    for (const auto& c : schema.constraints()) sorted.push_back(&c);
    // Sorts pointers, which leaves the record untouched; constraints of equal name keep their
    // stored order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->name() < b->name(); });
    for (const auto* c : sorted) {
      out += fmt::format(",\n    CONSTRAINT {} {}", QuoteIdentIfNeeded(c->name()), c->definition());
    }
  }
  if (!schema.columns().empty()) out += "\n";
  out += ")";
  if (schema.has_partition() && schema.type() == TableSchema::PARTITIONED_TABLE) {
    out += "\nPARTITION BY " + schema.partition().partition_key();
  }
  out += ";";
  if (schema.indexes_size() > 0) {
    out += "\n\n";
    for (const auto& index : schema.indexes()) {
      // Creating a constraint such as a primary key also creates its index under the same name, so
      // a separate statement would clash.
      bool backs_constraint =
          std::any_of(schema.constraints().begin(), schema.constraints().end(),
                      [&](const sv1::Constraint& c) { return c.name() == index.name(); });
      if (!backs_constraint) out += index.ddl() + ";\n";
    }
  }
  // Removes the newline after the last index, or the blank line left when every index was skipped.
  return std::string(TrimSpace(out));
}

std::optional<sv1::Constraint> TableSchemaRow::PrimaryKey() const {
  for (const auto& c : schema.constraints()) {
    if (c.type() == sv1::Constraint::PRIMARY) return c;
  }
  return std::nullopt;
}

sv1::TableSchemaMessage TableSchemaRow::StreamMessage() const {
  sv1::TableSchemaMessage m;
  m.set_project_id(project_id);
  m.set_cluster_id(cluster_id);
  m.set_resource_id(resource_id);
  m.set_database_name(database_name);
  m.set_schema_name(schema_name);
  *m.mutable_schema() = schema;
  return m;
}

std::vector<db::Value> TableSchemaRow::ToRow() const {
  TableSchema copy = schema;
  // Braced initialisers are evaluated left to right, so the JSON is taken before the hash may
  // reorder the copy.
  return {project_id,  cluster_id,          resource_id,           database_name,
          schema_name, schema::Value(copy), db::Bytes{Hash(&copy)}};
}

}  // namespace sentrel::schema
