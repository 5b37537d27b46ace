/*
 * Turns raw answers of the database into the values the scrapers share. The reads of banner, clock
 * and extension version each run in a transaction and insist on a single row, so an empty answer
 * surfaces as NoRowsError. The clock read from the server, not the host's, is what the windows
 * start from. The time helpers carry a time into a sample and back at microsecond precision, or
 * through whole milliseconds for the cursors.
 */
#include "stats/stats.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"
#include "db/errors.h"
#include "log/log.h"

namespace sentrel::stats {

namespace {

constexpr std::string_view kVersionSQL = "SELECT version();";
constexpr std::string_view kNowSQL = "SELECT NOW() AT TIME ZONE 'UTC';";
constexpr std::string_view kExtensionVersionSQL = R"(
SELECT e.extversion FROM pg_extension e JOIN pg_namespace n ON e.extnamespace = n.oid
WHERE e.extname = $1 AND n.nspname = 'vtl_internals';)";

// Reads exactly one row of one column.
template <typename T>
T ExactlyOne(db::Rows rows) {
  if (!rows.Next()) throw db::NoRowsError();
  T value{};
  rows.Scan(value);
  // A second row is an error, so a query that turns ambiguous fails instead of giving whichever
  // row came first.
  if (rows.Next()) throw Error("expected one row, got more");
  return value;
}

}  // namespace

std::pair<std::string, std::string> ParseBanner(std::string_view banner) {
  // Both number parts are required: "PostgreSQL 16.4 on x86_64" gives "PostgreSQL" and "16.4",
  // while "PostgreSQL 17devel" does not match and throws.
  static const RE2 re(R"((PostgreSQL|Vantorel) ([0-9]+\.[0-9]+))");
  std::string distro, version;
  if (!RE2::PartialMatch(re2::StringPiece(banner.data(), banner.size()), re, &distro, &version)) {
    throw Error(
        fmt::format("cannot extract pg distribution and version from version()={}", Quote(banner)));
  }
  return {distro, version};
}

SystemInfo ReadSystemInfo(const Context& ctx, db::Pgx& pool) {
  return db::WithTx(ctx, pool, [&](db::Tx& tx) {
    SystemInfo info;
    auto banner = ExactlyOne<std::string>(tx.Query(ctx, kVersionSQL));
    std::tie(info.pg_distro, info.pg_version) = ParseBanner(banner);
    info.ref_timestamp = ExactlyOne<WallTime>(tx.Query(ctx, kNowSQL));
    return info;
  });
}

std::string QueryPGExtensionVersion(const Context& ctx, db::Pgx& pool, std::string_view extension) {
  db::Tx tx = pool.Begin(ctx);  // a failure to begin has no log line of its own
  try {
    db::Rows rows;
    try {
      rows = tx.Query(ctx, kExtensionVersionSQL, {std::string(extension)});
    } catch (const std::exception& e) {
      log::Error().Str("extension", extension).Err(e).Msg("failed to query extension version");
      throw;
    }
    std::string version;
    try {
      version = ExactlyOne<std::string>(std::move(rows));
    } catch (const std::exception& e) {
      log::Warn()
          .Str("extension", extension)
          .Err(e)
          .Msg("failed to get extension version: is the extension enabled?");
      throw;
    }
    tx.Commit(ctx);
    return version;
  } catch (...) {
    // A failing rollback is swallowed so that the `throw` below still passes on the first error,
    // the one that callers tell apart by type.
    try {
      tx.Rollback(ctx);
    } catch (...) {
    }
    throw;
  }
}

WallTime Now(const Context& ctx, db::Pgx& pool) {
  try {
    return db::WithTx(ctx, pool,
                      [&](db::Tx& tx) { return ExactlyOne<WallTime>(tx.Query(ctx, kNowSQL)); });
  } catch (...) {
    throw Wrap("cannot get current time");
  }
}

int64_t UnixMillis(WallTime t) {
  // The cast truncates: 5.123456 s becomes 5123 ms, so the microseconds are lost on the way back.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

WallTime SampleTime(const Sample& s) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(s.timestamp().seconds()) +
      std::chrono::nanoseconds(s.timestamp().nanos())));
}

Sample MakeSample(WallTime timestamp, std::string bytes, std::string version) {
  Sample s;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timestamp.time_since_epoch());
  int64_t secs = us.count() / 1'000'000;
  int64_t rem = us.count() % 1'000'000;
  // Division rounds toward zero, but protobuf timestamps need nanos of zero or more. For -1 us,
  // secs 0 and rem -1 become -1 and 999999, stored as 999999000 nanos.
  if (rem < 0) {
    rem += 1'000'000;
    --secs;
  }
  s.mutable_timestamp()->set_seconds(secs);
  s.mutable_timestamp()->set_nanos(static_cast<int32_t>(rem * 1000));
  s.set_sample(std::move(bytes));
  s.set_version(std::move(version));
  return s;
}

std::string CurrentErrorText() { return ErrorText(std::current_exception()); }

}  // namespace sentrel::stats
