// Time stamp texts of the operator: the status timestamps (RFC 3339 with six
// fractional digits), and recovery target times in Postgres's text form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::apis::postgres {

// "2006-01-02T15:04:05.000000Z" in UTC.
std::string FormatRFC3339Micro(std::chrono::system_clock::time_point t);

// The status timestamps as FormatRFC3339Micro writes them, in any offset:
// RFC 3339 (as ParseRFC3339Time in base/text.h reads it) with exactly six
// fractional digits; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339Micro(std::string_view text);

// A recovery target time in Postgres's form "2006-01-02 15:04:05.000000+00:00"
// (the time in its own zone, six fractional digits, the offset; UTC written
// "+00:00") from RFC 3339 text or from a date and time without zone ("T" or a
// blank between them, read as UTC); nullopt for anything else.
std::optional<std::string> ToPostgresTimestamp(std::string_view text);

}  // namespace sentrel::apis::postgres
