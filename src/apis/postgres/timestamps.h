// Time stamp texts of the operator: the status timestamps (RFC 3339 with six
// fractional digits), and recovery target times in Postgres's text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::apis::postgres {

// A date and time as written, with its zone offset.
struct ParsedTimestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
  bool has_zone = false;

  // The instant (a time without zone is taken as UTC).
  std::chrono::system_clock::time_point Instant() const;
};

enum class TimestampLayout {
  // RFC 3339 with exactly six fractional digits.
  kRFC3339Micro,
  // RFC 3339, the fraction optional (1 to 9 digits).
  kRFC3339,
  // Date and time without zone, "T" or a blank between them, the fraction
  // optional.
  kNoZone,
};

std::optional<ParsedTimestamp> ParseTimestamp(std::string_view text, TimestampLayout layout);

// "2006-01-02T15:04:05.000000Z" in UTC.
std::string FormatRFC3339Micro(std::chrono::system_clock::time_point t);

// A recovery target time in Postgres's form "2006-01-02 15:04:05.000000+00:00"
// (the time in its own zone, six fractional digits, the offset; UTC written
// "+00:00"); nullopt when `text` is not RFC 3339 nor a date and time without
// zone.
std::optional<std::string> ToPostgresTimestamp(std::string_view text);

}  // namespace sentrel::apis::postgres
