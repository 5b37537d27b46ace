// What the statistics collector and its scrapers share: the batch a scraper
// hands to its sink, the facts read once about the database, the scraper and
// provider contracts, and two small database reads (an extension's version
// in `vtl_internals`, the database's clock).
//
// Every statement runs in its own short transaction on the pool, committed
// on success and rolled back on failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/scheduler.h"
#include "db/pgx.h"
#include "sentr/private/statistics.pb.h"

namespace sentrel::stats {

using SupportedData = sentr::api::private_::Data::SupportedData;
using Sample = sentr::api::private_::Sample;
using WallTime = SystemClock::time_point;

// One batch for the sink, samples in the order the provider produced them.
struct TimeSeries {
  SupportedData type = sentr::api::private_::Data::UNKNOWN;
  std::vector<Sample> samples;
};

// Facts read once per collector start.
struct SystemInfo {
  std::string pg_distro;   // "PostgreSQL" or "Vantorel"
  std::string pg_version;  // major.minor from the banner, such as "16.4"
  WallTime ref_timestamp;  // the database's clock at the read
};

// Takes one batch; throws when it could not be sent.
using Sink = std::function<void(const TimeSeries&)>;

class Scraper {
 public:
  virtual ~Scraper() = default;
  // Logs "scraper starting" and starts the scraper's passes on `scheduler`
  // (its clock is the scraper's) in `lane`; returns at once. The passes run
  // one at a time, and with the other entries of the lane as the lane allows
  // (base/scheduler.h), and call `sink` from the pass, one batch at a time. They end when `ctx`
  // ends or the handle is stopped ("scraper stopped" is logged then). The scraper must outlive the
  // handle's stop.
  virtual Scheduler::Handle Start(const Context& ctx, Scheduler& scheduler,
                                  const Scheduler::Lane& lane, Sink sink) = 0;
};

class TimeSeriesProvider {
 public:
  virtual ~TimeSeriesProvider() = default;
  // One read of the samples of the window from `start` spanning `interval`.
  virtual TimeSeries FetchTimeSeries(const Context& ctx, WallTime start, Duration interval) = 0;
};

// The ids of the four kinds, the log field `scraper_id`.
inline constexpr std::string_view kWaitStatesID = "waitstates";
inline constexpr std::string_view kRecommendationsID = "recommendations";
inline constexpr std::string_view kQueryTextsID = "querytexts";
inline constexpr std::string_view kQueryStatsID = "querystats";

// Distribution and major.minor version from a version() banner; throws
// "cannot extract pg distribution and version from version()=%q".
std::pair<std::string, std::string> ParseBanner(std::string_view banner);

// Reads the banner and the database clock in one transaction.
SystemInfo ReadSystemInfo(const Context& ctx, db::Pgx& pool);

// The installed version of `extension` in the schema vtl_internals; throws
// NoRowsError ("no rows in result set") when it is not installed there.
std::string QueryPGExtensionVersion(const Context& ctx, db::Pgx& pool, std::string_view extension);

// The database's current time; throws "cannot get current time: %w".
WallTime Now(const Context& ctx, db::Pgx& pool);

// Cursor helpers: Unix milliseconds of a time and back.
int64_t UnixMillis(WallTime t);
WallTime FromUnixMillis(int64_t ms);

// A sample's timestamp as a time.
WallTime SampleTime(const Sample& s);

// A sample from one row.
Sample MakeSample(WallTime timestamp, std::string bytes, std::string version);

// The error text of the exception being handled.
std::string CurrentErrorText();

}  // namespace sentrel::stats
