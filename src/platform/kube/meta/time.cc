/*
 * Converts a Time to and from RFC 3339 text and JSON. Encoding runs through String and decoding
 * through Parse, with null standing for the zero Time in both directions.
 */
#include "platform/kube/meta/time.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sentrel::platform::kube::meta {

std::string Time::String() const {
  using namespace std::chrono;
  // Rounds toward the past, so the time of day left over is never negative: second -1 gives day -1
  // and 23:59:59, not day 0 and minus one second.
  auto days = floor<std::chrono::days>(seconds_);
  year_month_day ymd(days);
  hh_mm_ss hms(seconds_ - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<Time> Time::Parse(std::string_view text) {
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  if (!t) return std::nullopt;
  return Time(t->seconds);
}

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

Json Codec<platform::kube::meta::Time>::Encode(const platform::kube::meta::Time& v) {
  if (v.IsZero()) return nullptr;
  return v.String();
}

void Codec<platform::kube::meta::Time>::Decode(const Json& j, platform::kube::meta::Time& out,
                                               const DecodeOptions&, const internal::Path& p) {
  if (j.is_null()) {
    out = platform::kube::meta::Time();
    return;
  }
  if (!j.is_string()) internal::TypeMismatch(p, "time text", j);
  const auto& text = j.get_ref<const std::string&>();
  auto t = platform::kube::meta::Time::Parse(text);
  // `out` is assigned only after parsing has succeeded, so text that fails leaves the caller's
  // value as it was.
  if (!t) internal::Fail(p, fmt::format("invalid RFC 3339 time \"{}\"", text));
  out = *t;
}

}  // namespace sentrel::json
