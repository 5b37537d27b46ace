// A value that is either a 32-bit integer or a text, such as a Service's
// `targetPort` (8080 or "http") or a rolling update's `maxSurge` ("25%").
//
// JSON: a number or a string, as held. The API server's encoders never treat
// it as empty, so it is written even under `json::kOmitEmpty` (an unset
// `targetPort` reads back as 0); std::optional leaves the key out. Decoding
// accepts an integer within the 32-bit range or a string; null leaves the
// member as it was.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "base/json_codec.h"

namespace sentrel::platform::kube::meta {

class IntOrString {
 public:
  IntOrString() = default;
  IntOrString(int32_t value) : int_value_(value) {}  // NOLINT: implicit, as a literal port
  IntOrString(std::string value) : is_string_(true), string_value_(std::move(value)) {}  // NOLINT
  IntOrString(const char* value) : IntOrString(std::string(value)) {}                    // NOLINT

  bool is_string() const { return is_string_; }
  int32_t int_value() const { return int_value_; }
  const std::string& string_value() const { return string_value_; }
  // The integer as text, or the text.
  std::string String() const { return is_string_ ? string_value_ : std::to_string(int_value_); }

  bool operator==(const IntOrString&) const = default;

 private:
  bool is_string_ = false;
  int32_t int_value_ = 0;
  std::string string_value_;
};

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

template <>
struct Codec<platform::kube::meta::IntOrString> {
  static Json Encode(const platform::kube::meta::IntOrString& v) {
    if (v.is_string()) return v.string_value();
    return v.int_value();
  }
  static bool IsEmpty(const platform::kube::meta::IntOrString&) { return false; }
  static void Decode(const Json& j, platform::kube::meta::IntOrString& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
