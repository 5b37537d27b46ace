// Durations in Kubernetes objects (`metav1.Duration` of the peers), written as
// the peers' duration text ("1h0m0s", "300ms").
//
// Unlike a plain `sentrel::Duration` member, this type follows the API
// server's rules: it is never "empty" (a zero duration is written as "0s"
// even under `json::kOmitEmpty`; use std::optional to leave the key out),
// decoding accepts only text, and null gives zero.
#pragma once

#include <compare>

#include "base/duration.h"
#include "base/json_codec.h"

namespace sentrel::platform::kube::meta {

struct Duration {
  sentrel::Duration duration{0};

  auto operator<=>(const Duration&) const = default;
};

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

template <>
struct Codec<platform::kube::meta::Duration> {
  static Json Encode(const platform::kube::meta::Duration& v) { return FormatDuration(v.duration); }
  static bool IsEmpty(const platform::kube::meta::Duration&) { return false; }
  static bool IsZero(const platform::kube::meta::Duration& v) { return v.duration.count() == 0; }
  static void Decode(const Json& j, platform::kube::meta::Duration& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
