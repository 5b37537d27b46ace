#include "apis/postgres/timestamps.h"

#include <fmt/format.h>

namespace sentrel::apis::postgres {

namespace {

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::chrono::system_clock::time_point ParsedTimestamp::Instant() const {
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                 std::chrono::day{unsigned(day)}};
  auto t = time_point_cast<system_clock::duration>(date) + hours(hour) + minutes(minute) +
           seconds(second) + duration_cast<system_clock::duration>(nanoseconds(nanos)) -
           minutes(offset_minutes);
  return t;
}

std::optional<ParsedTimestamp> ParseTimestamp(std::string_view s, TimestampLayout layout) {
  ParsedTimestamp t;
  // 2006-01-02T15:04:05
  if (!Digits(s, 0, 4, &t.year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &t.month) ||
      s[7] != '-' || !Digits(s, 8, 2, &t.day) || !Digits(s, 11, 2, &t.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &t.minute) || s[16] != ':' || !Digits(s, 17, 2, &t.second))
    return std::nullopt;
  char sep = s[10];
  if (sep != 'T' && !(layout == TimestampLayout::kNoZone && sep == ' ')) return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return std::nullopt;
  size_t i = 19;
  int fraction_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (fraction_digits == 9) return std::nullopt;
      t.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++fraction_digits;
      ++i;
    }
    if (fraction_digits == 0) return std::nullopt;
  }
  if (layout == TimestampLayout::kRFC3339Micro && fraction_digits != 6) return std::nullopt;
  std::string_view zone = s.substr(i);
  if (layout == TimestampLayout::kNoZone) {
    if (!zone.empty()) return std::nullopt;
    return t;
  }
  if (zone == "Z") {
    t.has_zone = true;
    return t;
  }
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) ||
      zone[3] != ':' || !Digits(zone, 4, 2, &om) || oh > 23 || om > 59)
    return std::nullopt;
  t.offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  t.has_zone = true;
  return t;
}

std::string FormatRFC3339Micro(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::optional<std::string> ToPostgresTimestamp(std::string_view text) {
  std::optional<ParsedTimestamp> t = ParseTimestamp(text, TimestampLayout::kRFC3339);
  if (!t) t = ParseTimestamp(text, TimestampLayout::kNoZone);
  if (!t) return std::nullopt;
  int offset = t->offset_minutes;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", t->year, t->month,
                     t->day, t->hour, t->minute, t->second, t->nanos / 1000, sign, offset / 60,
                     offset % 60);
}

}  // namespace sentrel::apis::postgres
