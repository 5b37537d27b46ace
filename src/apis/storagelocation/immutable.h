// The immutable-field comparison: walks two records of one type through
// their field tables and descriptors (kFieldInfo) and lists every field
// marked immutable whose value differs, in declaration order. Records held
// by value are walked (records without a descriptor hold no marks); optional
// ones are not.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::apis::storagelocation {

// One difference: the field's declared name and both values as text.
struct CompareResult {
  std::string field_name;
  std::string value1;
  std::string value2;
  bool operator==(const CompareResult&) const = default;
};

namespace immutable_internal {

template <typename T>
concept Described = json::Record<T> && requires {
  T::kFieldInfo;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
constexpr const char* KindName() {
  if constexpr (json::Record<M>)
    return "struct";
  else if constexpr (requires(M m) {
                       m.begin();
                       m.size();
                       m.find(std::declval<typename M::key_type>());
                     })
    return "map";
  else if constexpr (requires(M m) {
                       m.begin();
                       m.size();
                     })
    return "slice";
  else
    return "interface";
}

// The text of a marked scalar, or nothing for a kind that is not compared.
template <typename M>
std::optional<std::string> Text(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return std::string(buf);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return v;
  } else {
    return std::nullopt;
  }
}

template <typename M>
bool Unequal(const M& a, const M& b) {
  if constexpr (std::is_floating_point_v<M>)
    return !(static_cast<double>(a) == static_cast<double>(b));
  else
    return !(a == b);
}

template <typename T>
void Walk(const T& a, const T& b, std::vector<CompareResult>& out);

template <typename T, size_t I>
void WalkField(const T& a, const T& b, std::vector<CompareResult>& out) {
  constexpr auto f = json::FieldAt<I>(T::kFields);
  constexpr auto info = T::kFieldInfo[I];
  const auto& va = a.*(f.member);
  const auto& vb = b.*(f.member);
  using M = std::remove_cvref_t<decltype(va)>;
  if constexpr (Described<M>) Walk(va, vb, out);
  if constexpr (!info.immutable) {
    return;
  } else if constexpr (IsOptional<M>::value) {
    using V = typename M::value_type;
    if (!va && !vb) return;
    // A side without a value reads as empty text.
    const V empty{};
    const V& x = va ? *va : empty;
    const V& y = vb ? *vb : empty;
    auto tx = Text(x);
    if (!tx) throw Error(std::string("type ") + KindName<V>() + " is not supported");
    if (!va || !vb || Unequal(x, y)) out.push_back({info.name, va ? *tx : "", vb ? *Text(y) : ""});
  } else if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
    if (Unequal(va, vb)) out.push_back({info.name, *Text(va), *Text(vb)});
  } else {
    throw Error(std::string("type ") + KindName<M>() + " is not supported");
  }
}

template <typename T>
void Walk(const T& a, const T& b, std::vector<CompareResult>& out) {
  static_assert(std::size(T::kFieldInfo) == json::kFieldListSize<decltype(T::kFields)>,
                "a descriptor per field");
  [&]<size_t... I>(std::index_sequence<I...>) { (WalkField<T, I>(a, b, out), ...); }
  (std::make_index_sequence<std::size(T::kFieldInfo)>{});
}

}  // namespace immutable_internal

// The marked fields whose values differ between `old_value` and
// `new_value`; throws sentrel::Error when either is absent.
template <typename T>
std::vector<CompareResult> ValidateImmutableFields(const T* old_value, const T* new_value) {
  if (old_value == nullptr || new_value == nullptr)
    throw Error("both old and new should not be nil");
  std::vector<CompareResult> out;
  immutable_internal::Walk(*old_value, *new_value, out);
  return out;
}

}  // namespace sentrel::apis::storagelocation
