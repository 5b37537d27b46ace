// Time stamps of Kubernetes objects (`creationTimestamp`, `lastTransitionTime`,
// ...).
//
// A Time is an instant with whole-second precision, written as RFC 3339 in
// UTC ("2024-05-01T10:20:30Z"). The zero Time is the instant
// 0001-01-01T00:00:00Z, as in the API server's own types: it is what a
// default-constructed Time holds, and it is written as JSON null.
//
// JSON rules, those of the API server:
//   * the zero Time encodes as null, and it is written even under
//     `json::kOmitEmpty`: the peers' encoders never omit a struct, so an
//     object without creation time carries `"creationTimestamp": null`. An
//     optional member (`std::optional<Time>`, the peers' pointer) is what
//     leaves a key out;
//   * decoding takes RFC 3339 text as ParseRFC3339Time (base/text.h) reads
//     it, with any offset and an optional fraction; the fraction is dropped
//     (the peers never write one), the offset is applied; null gives the zero
//     Time; any other JSON type fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel::platform::kube::meta {

class Time {
 public:
  using Seconds = std::chrono::sys_seconds;

  // The zero Time.
  Time() = default;
  // `t` truncated to whole seconds.
  explicit Time(std::chrono::system_clock::time_point t)
      : seconds_(std::chrono::floor<std::chrono::seconds>(t)) {}
  explicit Time(Seconds s) : seconds_(s) {}

  bool IsZero() const { return seconds_ == kZero; }
  Seconds seconds() const { return seconds_; }
  // The instant as a system-clock time point; only for times within the range
  // of that clock (about the years 1678 to 2261); the zero Time is not.
  std::chrono::system_clock::time_point ToTimePoint() const {
    return std::chrono::system_clock::time_point(seconds_.time_since_epoch());
  }

  // "2006-01-02T15:04:05Z"; the zero Time gives "0001-01-01T00:00:00Z".
  std::string String() const;
  // Parses RFC 3339 as described above; nullopt when `text` is not one.
  static std::optional<Time> Parse(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr Seconds kZero = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
  Seconds seconds_ = kZero;
};

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

template <>
struct Codec<platform::kube::meta::Time> {
  static Json Encode(const platform::kube::meta::Time& v);
  static bool IsEmpty(const platform::kube::meta::Time&) { return false; }
  static void Decode(const Json& j, platform::kube::meta::Time& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
