/*
 * Collects a statement's rows into a vector by giving Query a callback that throws on the first
 * row past the limit, so an oversized result becomes an error.
 */
#include "platform/sql/sql_handle.h"

#include <fmt/format.h>

#include "base/error.h"

namespace sentrel::platform::sql {

std::vector<Row> SqlHandle::QueryRows(const Context& ctx, std::string_view statement,
                                      const Binds& binds, size_t max_rows) {
  std::vector<Row> rows;
  Query(ctx, statement, binds, [&](Row&& row) {
    if (rows.size() >= max_rows) {
      throw Error(fmt::format("result has more than the limit of {} rows", max_rows));
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

}  // namespace sentrel::platform::sql
