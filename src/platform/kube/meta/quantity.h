// Resource quantities ("500m", "1.5Gi", "10G", "1e3") as Kubernetes writes
// them in resource requests, limits, capacities and storage sizes.
//
// Text form: an optional sign, a decimal number ("1", "1.5", ".5", "1."), and
// a suffix: none, a decimal SI suffix (n u m k M G T P E), a binary SI suffix
// (Ki Mi Gi Ti Pi Ei) or a decimal exponent ("e3", "E-2"). A quantity keeps
// the notation family it was written in (decimal SI, binary SI or decimal
// exponent) and writes its canonical text in that family, as the API server
// does:
//   * the number is written without fraction, with the largest suffix that
//     keeps it an integer: "2000m" -> "2", "0.1" -> "100m", "1024Ki" -> "1Mi";
//   * a binary quantity below 1024 in magnitude, one that is not a whole
//     number, or one past the cap of binary texts (a result of arithmetic)
//     is written in decimal SI: "1.5Ki" -> "1536", "0.5Ki" -> "512";
//   * zero is "0".
// Precision: values are held exactly down to 1n (10^-9); finer parts are
// rounded up, away from zero ("0.1n" -> "1n"). A binary quantity is capped at
// 2^63-1 like the API server's. At most 36 significant digits are held;
// parsing or arithmetic beyond that fails with QuantityRangeError. Texts of
// more than 256 characters are refused.
//
// JSON: the canonical text; decoding also accepts a JSON number (as the API
// server does), null gives zero.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::platform::kube::meta {

class QuantityParseError : public Error {
 public:
  using Error::Error;
};

class QuantityRangeError : public Error {
 public:
  using Error::Error;
};

class Quantity {
 public:
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  // Zero, decimal SI.
  Quantity() = default;

  // Throws QuantityParseError (malformed text) or QuantityRangeError.
  static Quantity Parse(std::string_view text);
  // value × 10^scale ("FromScaled(5, -3)" is 5m); finer than 1n rounds up.
  static Quantity FromScaled(int64_t value, int32_t scale, Format format = Format::kDecimalSI);
  static Quantity FromInt(int64_t value, Format format = Format::kDecimalSI) {
    return FromScaled(value, 0, format);
  }
  static Quantity FromMilli(int64_t milli, Format format = Format::kDecimalSI) {
    return FromScaled(milli, -3, format);
  }

  // The canonical text (see above).
  std::string String() const;
  Format format() const { return format_; }

  // The value divided by 10^scale, rounded away from zero to an integer and
  // saturated at the int64 limits: ScaledValue(0) of "100m" is 1,
  // ScaledValue(-3) of "1.5" is 1500.
  int64_t ScaledValue(int32_t scale) const;
  int64_t Value() const { return ScaledValue(0); }
  int64_t MilliValue() const { return ScaledValue(-3); }

  bool IsZero() const { return mantissa_ == 0; }
  int Sign() const { return mantissa_ < 0 ? -1 : mantissa_ > 0 ? 1 : 0; }
  // -1, 0 or 1 as this value is below, equal to or above `other`.
  int Cmp(const Quantity& other) const;

  // Exact arithmetic. The result keeps this quantity's notation, except that
  // a zero quantity takes the other's ("0" - "400Mi" is "-400Mi"). Throws
  // QuantityRangeError when the result cannot be held exactly.
  void Add(const Quantity& other);
  void Sub(const Quantity& other);
  void Neg() { mantissa_ = -mantissa_; }

  // Compare values; the notation plays no part ("1Ki" == "1024").
  bool operator==(const Quantity& other) const { return Cmp(other) == 0; }
  std::weak_ordering operator<=>(const Quantity& other) const { return Cmp(other) <=> 0; }

 private:
  using Int = __int128;
  Quantity(Int mantissa, int32_t exponent, Format format);
  void Normalize();

  // The value is mantissa_ × 10^exponent_, with no factor 10 left in a
  // non-zero mantissa (zero has exponent 0) and exponent_ >= -9.
  Int mantissa_ = 0;
  int32_t exponent_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

template <>
struct Codec<platform::kube::meta::Quantity> {
  static Json Encode(const platform::kube::meta::Quantity& v) { return v.String(); }
  static bool IsEmpty(const platform::kube::meta::Quantity&) { return false; }
  static void Decode(const Json& j, platform::kube::meta::Quantity& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
