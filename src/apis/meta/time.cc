/*
 * Formats times as UTC text in whole seconds and parses RFC 3339 text back, for use as JSON
 * strings. Parse reads fixed-position fields through Digits, checks their ranges, then applies the
 * zone offset; a fraction is accepted but dropped. In JSON, a zero time is written as null, and
 * null is read as a default Time.
 */
#include "apis/meta/time.h"

#include <fmt/format.h>

namespace sentrel::apis::meta {

namespace {

// Reads `n` decimal digits at `pos`; -1 when they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string Time::String() const {
  using namespace std::chrono;
  // floor rounds toward the past, so times before 1970 keep a non-negative time of day: -1 second
  // becomes 1969-12-31T23:59:59Z.
  auto days = floor<std::chrono::days>(seconds_);
  year_month_day ymd(days);
  hh_mm_ss hms(seconds_ - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<Time> Time::Parse(std::string_view s) {
  using namespace std::chrono;
  // Twenty characters is the shortest form, ending in Z, so the fixed indexes below are in range.
  if (s.size() < 20) return std::nullopt;
  int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    // A non-negative om proves that six characters remain, so reading s[pos + 3] stays in bounds.
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || s[pos + 3] != ':') return std::nullopt;
    // Local time minus the offset is UTC: 12:00:00+02:00 gives 7200 and ends as 10:00:00Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole parse fail.
  if (pos != s.size()) return std::nullopt;
  return Time(sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(sec - offset));
}

}  // namespace sentrel::apis::meta

namespace sentrel::json {

Json Codec<apis::meta::Time>::Encode(const apis::meta::Time& v) {
  if (v.IsZero()) return nullptr;
  return v.String();
}

void Codec<apis::meta::Time>::Decode(const Json& j, apis::meta::Time& out, const DecodeOptions&,
                                     const internal::Path& p) {
  if (j.is_null()) {
    out = apis::meta::Time();
    return;
  }
  if (!j.is_string()) internal::TypeMismatch(p, "time text", j);
  const auto& text = j.get_ref<const std::string&>();
  auto t = apis::meta::Time::Parse(text);
  if (!t) internal::Fail(p, fmt::format("invalid RFC 3339 time \"{}\"", text));
  out = *t;
}

}  // namespace sentrel::json
