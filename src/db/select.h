// A small SELECT builder for repositories, and the options that narrow a
// listing.
//
// Conditions and joins are constant SQL with "?" where a value goes ("??" for
// a literal question mark, e.g. the jsonb operator); `ToSql` numbers them $1,
// $2, ... in order of appearance and returns the values beside the text, so
// values are always bound. Several conditions are joined with AND, each in
// parentheses.
//
//   db::SelectBuilder q = db::SelectBuilder().Columns({"id", "name"}).From("estate.clusters");
//   for (const db::SelectOption& o : options) q = o.Apply(std::move(q));
//   db::SelectBuilder::Statement s = q.ToSql();
//   db::Rows rows = tx.Query(ctx, s.sql, s.args);
//
// A listing's count statement applies only the options whose
// `IncludeInCount` is true, and drops limit and offset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"

namespace sentrel::db {

class SelectBuilder {
 public:
  SelectBuilder& Columns(std::vector<std::string> columns);
  SelectBuilder& From(std::string table);
  SelectBuilder& Join(std::string clause, std::vector<Value> args = {});
  SelectBuilder& Where(std::string condition, std::vector<Value> args = {});
  SelectBuilder& OrderBy(std::string expression);
  SelectBuilder& Limit(uint64_t n);
  SelectBuilder& Offset(uint64_t n);
  SelectBuilder& RemoveLimit();
  SelectBuilder& RemoveOffset();

  struct Statement {
    std::string sql;
    std::vector<Value> args;
  };
  // Throws when there are no columns or no table, or when the "?" of a
  // clause do not match its values.
  Statement ToSql() const;

 private:
  struct Clause {
    std::string text;
    std::vector<Value> args;
  };
  std::vector<std::string> columns_;
  std::string from_;
  std::vector<Clause> joins_;
  std::vector<Clause> where_;
  std::vector<std::string> order_by_;
  std::optional<uint64_t> limit_, offset_;
};

// One option of a listing: a clause added to the builder, and whether the
// matching count statement takes it too.
class SelectOption {
 public:
  using ApplyFunc = std::function<SelectBuilder(SelectBuilder)>;
  SelectOption(ApplyFunc apply, bool include_in_count)
      : apply_(std::move(apply)), include_in_count_(include_in_count) {}

  SelectBuilder Apply(SelectBuilder builder) const { return apply_(std::move(builder)); }
  bool IncludeInCount() const { return include_in_count_; }

 private:
  ApplyFunc apply_;
  bool include_in_count_;
};

inline SelectOption SelectOptionAdaptor(SelectOption::ApplyFunc apply, bool include_in_count) {
  return SelectOption(std::move(apply), include_in_count);
}

// project_id = the value; counted.
SelectOption WithProjectID(std::string project_id);
// resource_id = the value; counted.
SelectOption WithResourceID(std::string resource_id);

}  // namespace sentrel::db
