/*
 * Turns time points into timestamp text and reads such text back, at microsecond precision. Both
 * readers go through ParseRFC3339Time and give nullopt when it refuses the text;
 * ToPostgresTimestamp first retries with a Z added. It prints the wall clock of the text's own
 * zone, not UTC.
 */
#include "carried/apis/postgres/timestamps.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sentrel::apis::postgres {

std::string FormatRFC3339Micro(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring, not truncating, keeps us - day at zero or more for times before 1970.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339Micro(std::string_view text) {
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  if (!t || t->fraction_digits != 6) return std::nullopt;
  return t->TimePoint();
}

std::optional<std::string> ToPostgresTimestamp(std::string_view text) {
  using namespace std::chrono;
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  if (!t) {
    // A date and time without zone is the same text in UTC; a text that has
    // a zone already ends up with two and is refused.
    std::string utc(text);
    // A ten-character date puts the separator at index 10.
    if (utc.size() > 10 && utc[10] == ' ') utc[10] = 'T';
    t = ParseRFC3339Time(utc + "Z");
  }
  if (!t) return std::nullopt;
  sys_seconds wall = t->WallClock();
  auto day = floor<days>(wall);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{wall - day};
  // An offset of -19800 seconds becomes -330 minutes, then sign '-' and 330, printed as -05:30.
  int offset = t->offset_seconds / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), t->nanos / 1000, sign,
                     offset / 60, offset % 60);
}

}  // namespace sentrel::apis::postgres
