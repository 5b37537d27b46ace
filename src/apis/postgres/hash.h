// A short, stable hash text of any value, used as a fingerprint of
// desired states (a label value or name suffix that changes when the value
// changes).
//
// ComputeHash(v) feeds the hash rendering of `v` (below) into a 32-bit
// FNV-1a hasher, writes the sum as unsigned decimal digits and replaces each
// digit character c by the character at position (code of c) modulo 27 of
// kHashAlphabet, so the digits 0..9 become 4 5 6 7 8 9 b c d f and the text
// has 1 to 10 characters.
//
// The hash rendering is defined here, once, and does not depend on the
// build, the compiler or the process (no addresses, no compiler type names,
// no iteration order of unordered containers):
//   bool                  true | false
//   signed integer        i<bits>:<decimal>        i64:-5
//   unsigned integer      u<bits>:<decimal>        u32:7
//   floating point        f<bits>:<%.17g>          f64:0.5
//   std::string           the text quoted as sentrel::Quote writes it
//   std::optional<T>      nil | &<rendering of the value>
//   std::vector<T>        [<e>,<e>,...]
//   std::map<string, T>   {<quoted key>:<value>,...} in ascending key order
//   field-table record    (<quoted key>=<member>,...) for every member of its
//                         table in table order, whatever its presence rule
//                         (inline and extra members under the key "")
//   json::Json            <its JSON text, object keys sorted, no blanks>
//   other codec types     <their JSON text> (quantities, times, durations,
//                         bytes: the canonical wire form)
// Equal values render equally, so they hash equally; maps built in any order
// hash alike. Hashes are only compared with hashes this system computed, so
// the rendering owes nothing to any other program's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::apis::postgres {

inline constexpr std::string_view kHashAlphabet = "bcdfghjklmnpqrstvwxz2456789";

// The 32-bit FNV-1a hash (offset basis 2166136261, prime 16777619).
class Fnv1a32 {
 public:
  void Reset() { sum_ = kOffsetBasis; }
  void Write(std::string_view data) {
    for (unsigned char c : data) {
      sum_ ^= c;
      sum_ *= kPrime;
    }
  }
  uint32_t Sum32() const { return sum_; }

 private:
  static constexpr uint32_t kOffsetBasis = 2166136261u;
  static constexpr uint32_t kPrime = 16777619u;
  uint32_t sum_ = kOffsetBasis;
};

// The decimal digits of `sum` mapped through kHashAlphabet.
std::string HashText(uint32_t sum);

namespace hash_internal {

std::string QuoteText(std::string_view s);
std::string FloatText(double v);
// JSON text with object keys sorted at every level.
std::string SortedJsonText(const json::Json& j);

template <typename W, typename T>
void Render(W& w, const T& v);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <typename W, typename T>
void Render(W& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Write(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    w.Write(std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8) + ":" +
            std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Write("f" + std::to_string(sizeof(T) * 8) + ":" + FloatText(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Write(QuoteText(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Write("nil");
    } else {
      w.Write("&");
      Render(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    w.Write("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Write(",");
      first = false;
      Render(w, e);
    }
    w.Write("]");
  } else if constexpr (IsMap<T>::value) {
    w.Write("{");
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Write(",");
      first = false;
      w.Write(QuoteText(k));
      w.Write(":");
      Render(w, e);
    }
    w.Write("}");
  } else if constexpr (std::is_same_v<T, json::Json>) {
    w.Write("<");
    w.Write(SortedJsonText(v));
    w.Write(">");
  } else if constexpr (json::Record<T>) {
    w.Write("(");
    bool first = true;
    json::ApplyFields(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) w.Write(",");
                first = false;
                w.Write(QuoteText(f.key));
                w.Write("=");
                Render(w, v.*(f.member));
              }(),
              ...);
        },
        T::kFields);
    w.Write(")");
  } else {
    // Types with a codec of their own: their canonical JSON text.
    w.Write("<");
    w.Write(json::Encode(v).dump());
    w.Write(">");
  }
}

struct StringWriter {
  std::string text;
  void Write(std::string_view s) { text += s; }
};

}  // namespace hash_internal

// The hash rendering of `value` as text.
template <typename T>
std::string HashRendering(const T& value) {
  hash_internal::StringWriter w;
  hash_internal::Render(w, value);
  return std::move(w.text);
}

// Resets `hasher` (anything with Reset() and Write(std::string_view)), then
// writes the hash rendering of `value` into it.
template <typename Hasher, typename T>
void DeepHashObject(Hasher& hasher, const T& value) {
  hasher.Reset();
  hash_internal::Render(hasher, value);
}

template <typename T>
std::string ComputeHash(const T& value) {
  Fnv1a32 hasher;
  DeepHashObject(hasher, value);
  return HashText(hasher.Sum32());
}

}  // namespace sentrel::apis::postgres
