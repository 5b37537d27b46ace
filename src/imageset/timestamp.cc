/*
 * Turns RFC 3339 text into a Timestamp and back, and plugs that parser into the JSON codec. A
 * Timestamp holds UTC seconds, nanoseconds and the offset the text was written with, so String can
 * show the same local time again. Decode hands the JSON string to ParseRFC3339, which returns
 * nullopt for text it does not accept.
 */
#include "imageset/timestamp.h"

#include <fmt/format.h>

#include <chrono>

namespace sentrel::imageset {
namespace {

// Reads exactly n ASCII digits, with no sign or space allowed. `out` is written only on success,
// and the length check comes first so that short input is never indexed.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Timestamp::String() const {
  using namespace std::chrono;
  int64_t local = seconds + offset_seconds;
  // Rounds down, since plain division would round towards zero. For local = -1 this gives day -1
  // and rem 86399, which prints as 1969-12-31T23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                  rem % 3600 / 60, rem % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out +=
        fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The size test runs before any fixed index is read: 19 characters up to the seconds plus at
  // least one for the zone.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped. ".5" adds 5 * 100000000, so nanos is
      // 500000000.
      if (pos - start < 9) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t local =
      sys_days{ymd}.time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60 + sec;
  // 12:00:00+02:00 has offset 7200 and is stored as 10:00:00 UTC.
  return Timestamp{local - offset, nanos, offset};
}

}  // namespace sentrel::imageset

namespace sentrel::json {

void Codec<imageset::Timestamp>::Decode(const Json& j, imageset::Timestamp& out,
                                        const DecodeOptions&, const internal::Path& p) {
  if (j.is_null()) return;
  if (!j.is_string()) internal::TypeMismatch(p, "time", j);
  auto t = imageset::Timestamp::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) internal::Fail(p, fmt::format("invalid RFC 3339 time {}", j.dump()));
  out = *t;
}

}  // namespace sentrel::json
