/*
 * Turns select options into a row statement and a count statement over one table and maps the rows
 * to records. Both statements are rendered before either runs, so an error in building them leaves
 * the database untouched. Rows pass through an intermediate struct that can hold NULLs, and
 * defaults replace these on the way to the result. The rows are read first and the count after
 * them, so the count can include a write that was committed in between.
 */
#include "carried/schema/table_schema_repository.h"

#include <optional>
#include <string>
#include <tuple>

#include "log/log.h"

namespace sentrel::schema {
namespace {

constexpr const char* kTable = R"("sentrel"."tableschemas")";

// A stored row as read; the record is decoded from its JSON form after.
struct StoredRow {
  std::string id;
  std::optional<db::Timestamp> created_at, updated_at;
  std::string project_id, cluster_id, resource_id, database_name, schema_name;
  std::optional<std::string> schema;
  std::optional<db::Bytes> hash;
  // Ties each result column to its member by name; a renamed column or a new member needs its
  // entry here.
  static constexpr auto kColumns = std::tuple{
      db::Column{"id", &StoredRow::id},
      db::Column{"created_at", &StoredRow::created_at},
      db::Column{"updated_at", &StoredRow::updated_at},
      db::Column{"project_id", &StoredRow::project_id},
      db::Column{"cluster_id", &StoredRow::cluster_id},
      db::Column{"resource_id", &StoredRow::resource_id},
      db::Column{"database_name", &StoredRow::database_name},
      db::Column{"schema_name", &StoredRow::schema_name},
      db::Column{"schema", &StoredRow::schema},
      db::Column{"hash", &StoredRow::hash},
  };
};

}  // namespace

db::SelectOption WithFROVEnabled() {
  return db::SelectOptionAdaptor(
      [](db::SelectBuilder b) {
        // Two tests, because the operator yields SQL NULL when the member is absent but a JSON
        // null when it is present with that value.
        return std::move(b.Where("schema -> 'frov' IS NOT NULL AND schema -> 'frov' <> 'null'"));
      },
      true);
}

TableSchemaRepository::Listing TableSchemaRepository::List(
    const Context& ctx, const std::vector<db::SelectOption>& options) const {
  db::SelectBuilder rows_q;
  rows_q.Columns({"*"}).From(kTable);
  db::SelectBuilder count_q;
  count_q.Columns({"COUNT(*) AS count"}).From(kTable);
  for (const auto& o : options) {
    rows_q = o.Apply(std::move(rows_q));
    // An option that only orders stays out of here: with a project filter and an ordering, the
    // count statement gets the filter alone.
    if (o.IncludeInCount()) count_q = o.Apply(std::move(count_q));
  }
  // The count is a single row, so an offset of 1 left in place would skip it and leave nothing to
  // scan.
  count_q.RemoveLimit().RemoveOffset();
  const db::SelectBuilder::Statement rows_s = rows_q.ToSql();
  const db::SelectBuilder::Statement count_s = count_q.ToSql();

  // The statements only; their values stay out of the log.
  log::Debug()
      .Str("query", rows_s.sql)
      .Int("vals", static_cast<int64_t>(rows_s.args.size()))
      .Msg("query");
  Listing out;
  out.rows = db::WithTx(ctx, *pool_, [&](db::Tx& tx) {
    std::vector<TableSchemaRow> rows;
    for (StoredRow& s : db::CollectRows<StoredRow>(tx.Query(ctx, rows_s.sql, rows_s.args))) {
      TableSchemaRow& r = rows.emplace_back();
      r.id = std::move(s.id);
      // A NULL timestamp becomes the default one, so readers can't tell the two apart.
      r.created_at = s.created_at.value_or(db::Timestamp{});
      r.updated_at = s.updated_at.value_or(db::Timestamp{});
      r.project_id = std::move(s.project_id);
      r.cluster_id = std::move(s.cluster_id);
      r.resource_id = std::move(s.resource_id);
      r.database_name = std::move(s.database_name);
      r.schema_name = std::move(s.schema_name);
      // A NULL record leaves the default, empty one in place; otherwise the JSON text is parsed
      // into it.
      if (s.schema) Scan(r.schema, db::Value(std::move(*s.schema)));
      if (s.hash) r.hash = std::move(s.hash->data);
    }
    return rows;
  });
  log::Debug()
      .Str("query", count_s.sql)
      .Int("vals", static_cast<int64_t>(count_s.args.size()))
      .Msg("count query");
  out.count = db::WithTx(ctx, *pool_, [&](db::Tx& tx) {
    uint32_t count = 0;
    tx.QueryRow(ctx, count_s.sql, count_s.args).Scan(count);
    return count;
  });
  return out;
}

}  // namespace sentrel::schema
