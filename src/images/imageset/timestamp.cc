#include "images/imageset/timestamp.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"

namespace sentrel::images::imageset {

std::string Timestamp::String() const {
  using namespace std::chrono;
  int64_t local = seconds + offset_seconds;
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

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  if (!t) return std::nullopt;
  return Timestamp{t->seconds.time_since_epoch().count(), t->nanos, t->offset_seconds};
}

}  // namespace sentrel::images::imageset

namespace sentrel::json {

void Codec<images::imageset::Timestamp>::Decode(const Json& j, images::imageset::Timestamp& out,
                                                const DecodeOptions&, const internal::Path& p) {
  if (j.is_null()) return;
  if (!j.is_string()) internal::TypeMismatch(p, "time", j);
  auto t = images::imageset::Timestamp::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) internal::Fail(p, fmt::format("invalid RFC 3339 time {}", j.dump()));
  out = *t;
}

}  // namespace sentrel::json
