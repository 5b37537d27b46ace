// A handle onto one SQL database reached through a driver of the platform
// (ODBC today), for code that only needs to run statements and read texts.
//
// Contract:
// - Statements take positional binds at their "?" markers, in order; a bind
//   is a text or NULL (nullopt). The driver converts texts to the column
//   types the statement needs, so numbers travel as decimal texts.
// - Rows arrive as texts, a NULL column as nullopt, in the order the
//   database returns them; `Query` hands them to the callback one at a time
//   and holds no more than one row.
// - Every call honours its Context: when it ends, the running statement is
//   cancelled at the database and the call throws sentrel::Error with the
//   Context's reason.
// - `Ping` checks that the database answers (connecting first when the
//   handle has not connected yet) and gives up at `limit` or when the
//   Context ends, whichever comes first.
// - Failures throw sentrel::Error; a driver's diagnostics are kept in the
//   text, never a password. A database that does not answer (no connection
//   can be made to it, as the driver reports it, or it does not answer in
//   time) is a NoAnswerError, told from the rest (a driver that cannot be
//   loaded, a failed statement).
//
// Thread-safety: a handle runs one call at a time; callers serialise.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace sentrel::platform::sql {

// The database did not answer; the text says why.
class NoAnswerError : public Error {
 public:
  using Error::Error;
};

using Value = std::optional<std::string>;
using Row = std::vector<Value>;
using Binds = std::vector<Value>;

class SqlHandle {
 public:
  virtual ~SqlHandle() = default;

  // Runs `statement` and calls `on_row` for every row of its result.
  virtual void Query(const Context& ctx, std::string_view statement, const Binds& binds,
                     const std::function<void(Row&&)>& on_row) = 0;

  virtual void Ping(const Context& ctx, Duration limit) = 0;

  // Every row of the result; throws once more than `max_rows` arrive.
  std::vector<Row> QueryRows(const Context& ctx, std::string_view statement, const Binds& binds,
                             size_t max_rows = kDefaultMaxRows);

  static constexpr size_t kDefaultMaxRows = 1'000'000;
};

}  // namespace sentrel::platform::sql
