/*
 * Collects the parts of a SELECT in any call order and renders them in SQL's fixed clause order.
 * Setters only store text and values and return the builder for chaining; checks wait until
 * `ToSql`. There one counter runs through joins and then conditions while their values are
 * appended in step, so `$n` is always the n-th value of the statement. The option functions at the
 * end wrap a single `Where` call so that it can be applied to several builders.
 */
#include "db/select.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::db {

namespace {

// Appends `text` with each "?" replaced by the next parameter number.
void AppendNumbered(const std::string& text, size_t nargs, std::string& out, size_t& next) {
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '?') {
      out += '?';
      ++i;
    } else {
      out += fmt::format("${}", ++next);
      ++used;
    }
  }
  // Too few and too many values both throw; either would shift the numbers of all later clauses
  // against their values.
  if (used != nargs) {
    throw Error(
        fmt::format("clause {} has {} placeholders for {} values", Quote(text), used, nargs));
  }
}

}  // namespace

SelectBuilder& SelectBuilder::Columns(std::vector<std::string> columns) {
  columns_.insert(columns_.end(), columns.begin(), columns.end());
  return *this;
}

// Unlike the columns, joins and conditions, which accumulate, a second table replaces the first.
SelectBuilder& SelectBuilder::From(std::string table) {
  from_ = std::move(table);
  return *this;
}

SelectBuilder& SelectBuilder::Join(std::string clause, std::vector<Value> args) {
  joins_.push_back({std::move(clause), std::move(args)});
  return *this;
}

SelectBuilder& SelectBuilder::Where(std::string condition, std::vector<Value> args) {
  where_.push_back({std::move(condition), std::move(args)});
  return *this;
}

SelectBuilder& SelectBuilder::OrderBy(std::string expression) {
  order_by_.push_back(std::move(expression));
  return *this;
}

SelectBuilder& SelectBuilder::Limit(uint64_t n) {
  limit_ = n;
  return *this;
}

SelectBuilder& SelectBuilder::Offset(uint64_t n) {
  offset_ = n;
  return *this;
}

SelectBuilder& SelectBuilder::RemoveLimit() {
  limit_.reset();
  return *this;
}

SelectBuilder& SelectBuilder::RemoveOffset() {
  offset_.reset();
  return *this;
}

SelectBuilder::Statement SelectBuilder::ToSql() const {
  if (columns_.empty()) throw Error("select statement must have at least one column");
  if (from_.empty()) throw Error("select statement must have a table");
  Statement s;
  // Shared by both loops below, so a condition after a one-value join starts at $2.
  size_t next = 0;
  s.sql = "SELECT ";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) s.sql += ", ";
    s.sql += columns_[i];
  }
  s.sql += " FROM " + from_;
  for (const Clause& join : joins_) {
    s.sql += ' ';
    AppendNumbered(join.text, join.args.size(), s.sql, next);
    s.args.insert(s.args.end(), join.args.begin(), join.args.end());
  }
  for (size_t i = 0; i < where_.size(); ++i) {
    s.sql += i == 0 ? " WHERE " : " AND ";
    // AND binds tighter than OR: without parentheses, "a OR b" and "c" would read as a OR (b AND
    // c). A lone condition needs none.
    bool wrap = where_.size() > 1;
    if (wrap) s.sql += '(';
    AppendNumbered(where_[i].text, where_[i].args.size(), s.sql, next);
    if (wrap) s.sql += ')';
    s.args.insert(s.args.end(), where_[i].args.begin(), where_[i].args.end());
  }
  for (size_t i = 0; i < order_by_.size(); ++i) {
    s.sql += i == 0 ? " ORDER BY " : ", ";
    s.sql += order_by_[i];
  }
  // Tests whether a limit was set, not its value, so `Limit(0)` still writes LIMIT 0.
  if (limit_) s.sql += fmt::format(" LIMIT {}", *limit_);
  if (offset_) s.sql += fmt::format(" OFFSET {}", *offset_);
  return s;
}

SelectOption WithProjectID(std::string project_id) {
  return SelectOptionAdaptor(
      [id = std::move(project_id)](SelectBuilder b) {
        // `Where` returns a reference to `b`; the move avoids copying the builder into the result.
        // `id` is copied, so the option can be applied again.
        return std::move(b.Where("project_id = ?", {id}));
      },
      true);
}

SelectOption WithResourceID(std::string resource_id) {
  return SelectOptionAdaptor(
      [id = std::move(resource_id)](SelectBuilder b) {
        return std::move(b.Where("resource_id = ?", {id}));
      },
      true);
}

}  // namespace sentrel::db
