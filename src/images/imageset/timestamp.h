// An instant together with the zone offset it was written in, as image
// creation times carry them.
//
// Unlike platform::kube::meta::Time, a Timestamp keeps nanoseconds and the offset:
// two image sets are equal only when their creation times agree in both the
// instant and the offset, and a time read from YAML is written back as it
// came ("2024-05-01T12:00:00.5+02:00").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel::images::imageset {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z and the nanoseconds within it.
  int64_t seconds = 0;
  int32_t nanos = 0;
  // East of UTC.
  int32_t offset_seconds = 0;

  bool operator==(const Timestamp&) const = default;

  // RFC 3339 with the fraction when there is one (trailing zeros dropped)
  // and "Z" for offset zero.
  std::string String() const;

  // RFC 3339 as ParseRFC3339Time (base/text.h) reads it; nullopt for
  // anything else.
  static std::optional<Timestamp> ParseRFC3339(std::string_view text);
};

}  // namespace sentrel::images::imageset

namespace sentrel::json {

// The text of Timestamp::String(); decoding reads RFC 3339 text.
template <>
struct Codec<images::imageset::Timestamp> {
  static Json Encode(const images::imageset::Timestamp& v) { return v.String(); }
  static bool IsEmpty(const images::imageset::Timestamp&) { return false; }
  static void Decode(const Json& j, images::imageset::Timestamp& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
