// The field-table JSON codec.
//
// Records that the agent reads or writes as JSON (configuration sections,
// Kubernetes resources, other hand-written records) declare their fields once,
// in a table beside the struct:
//
//   struct RouteSpec {
//     std::string app_id;
//     std::optional<int32_t> port;
//     std::optional<std::vector<std::string>> hosts;   // null and [] stay apart
//     bool operator==(const RouteSpec&) const = default;
//     static constexpr auto kFields = json::Fields{
//         json::Field{"appId", &RouteSpec::app_id},
//         json::Field{"port", &RouteSpec::port, json::kOmitEmpty},
//         json::Field{"hosts", &RouteSpec::hosts},
//     };
//   };
//
// and one generic codec encodes and decodes them:
//   * keys are written exactly as declared, in declaration order;
//   * presence: `kAlways` writes the key whatever the value (an absent
//     optional as null), `kOmitEmpty` leaves out false, 0, "", empty lists and
//     maps and absent optionals (a record is never empty; an optional list
//     or map is empty when absent or without entries), `kOmitZero` leaves
//     out a value equal to its zero value (see IsZero: a record whose every
//     member is zero, an absent optional, an empty plain list or map; a
//     present optional list counts even when empty), `kInline` merges a
//     member record's keys into the parent object, `kExtra` (on a `Json`
//     member) collects unknown keys on decoding and writes them back;
//   * a key that a record declares itself and an inlined record declares
//     too belongs to the outer member: it is written once, at the outer
//     field's position, and decoded only into the outer member (the inlined
//     record's member keeps its value, as for a missing key);
//   * decoding is strict about types (a string where an integer stands
//     fails, naming the key path), leaves members whose key is missing
//     untouched (so in-class defaults survive), treats null as "absent" like
//     the peers do (optional, list and map members are cleared, others kept),
//     and drops unknown keys unless asked to reject them;
//   * `DecodeOptions::fold_keys` matches a key that differs from the declared
//     one only in ASCII case when the exact key is absent;
//   * `DecodeOptions::weak_types` is the configuration's lenient mode: texts
//     convert to numbers, booleans and durations, scalars to texts, and a text
//     where a list stands is split at commas.
//
// Member types: bool, integers, floating point, std::string, Duration (as its
// text), Json, std::optional<T>, std::vector<T>, std::map<std::string, T> and
// records; other types join by specialising `json::Codec<T>`.
//
// Each field's presence rule is a constant, so a field compiles only the code
// its rule needs. The codec of a record is instantiated in every unit that
// encodes or decodes it, with the codecs of every record it holds; a large
// record tree used in many places declares its codec out of line
// (SENTREL_DECLARE_RECORD_CODEC below) and is compiled once.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace sentrel::json {

using Json = nlohmann::ordered_json;

enum Presence { kAlways, kOmitEmpty, kOmitZero, kInline, kExtra };

template <typename C, typename M>
struct Field {
  const char* key;
  M C::*member;
  Presence presence = kAlways;
  // One line of documentation (configuration records write it as a comment).
  const char* doc = "";
};

// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17).
template <typename C, typename M>
Field(const char*, M C::*, Presence = kAlways, const char* = "") -> Field<C, M>;

// The field table of a record: a constant list of `Field`s, written
//   static constexpr auto kFields = json::Fields{json::Field{...}, ...};
// It is a plain aggregate of one slot per field with a single constructor:
// std::tuple works too, but deducing its arguments costs the compiler about
// ten times as much, paid in every unit that includes the record.
namespace internal {
template <size_t I, typename F>
struct FieldSlot {
  F field;
};
template <typename Seq, typename... Fs>
struct FieldSlots;
template <size_t... I, typename... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr FieldSlots(Fs... fs) : FieldSlot<I, Fs>{fs}... {}
};
template <size_t I, typename F>
constexpr const F& SlotAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}
}  // namespace internal

template <typename... Fs>
struct Fields : internal::FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  using internal::FieldSlots<std::index_sequence_for<Fs...>, Fs...>::FieldSlots;
  static constexpr size_t kSize = sizeof...(Fs);
};
template <typename... Fs>
Fields(Fs...) -> Fields<Fs...>;

namespace internal {
template <typename L>
struct FieldListSize : std::tuple_size<L> {};
template <typename... Fs>
struct FieldListSize<Fields<Fs...>> : std::integral_constant<size_t, sizeof...(Fs)> {};
}  // namespace internal

// Field I of a field list.
template <size_t I, typename... Fs>
constexpr const auto& FieldAt(const Fields<Fs...>& fields) {
  return internal::SlotAt<I>(fields);
}
template <size_t I, typename... Fs>
constexpr const auto& FieldAt(const std::tuple<Fs...>& fields) {
  return std::get<I>(fields);
}

// The number of fields in a field list.
template <typename L>
inline constexpr size_t kFieldListSize = internal::FieldListSize<std::remove_cvref_t<L>>::value;

// Calls fn(field...) with every field of the list, like std::apply.
template <typename Fn, typename L>
constexpr decltype(auto) ApplyFields(Fn&& fn, const L& fields) {
  return [&]<size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return fn(FieldAt<I>(fields)...);
  }
  (std::make_index_sequence<kFieldListSize<L>>{});
}

template <typename T>
concept Record = requires {
  T::kFields;
};

struct DecodeOptions {
  bool weak_types = false;
  bool reject_unknown = false;
  bool fold_keys = false;
};

// A failed decoding; `path()` is the key path of the offending value
// ("spec.instances", "databases[2].dsn").
class DecodeError : public Error {
 public:
  DecodeError(std::string path, const std::string& problem);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

namespace internal {

// Key path while decoding, built only when an error is reported.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  long index = -1;
  std::string Text() const;
};

[[noreturn]] void Fail(const Path& path, const std::string& problem);
[[noreturn]] void TypeMismatch(const Path& path, std::string_view want, const Json& got);
bool ParseBoolText(std::string_view text, bool* out);
std::vector<std::string> SplitList(std::string_view text);
std::string ScalarText(const Json& j);
// The first member of object `j` whose key equals `key` ignoring ASCII case.
Json::const_iterator FindFolded(const Json& j, std::string_view key);
bool ContainsFolded(const std::set<std::string, std::less<>>& keys, std::string_view key);

// The per-field and per-scalar work of the codec, out of line: a record's
// codec then compiles to a short run of calls per field.
// out[key] = value.
void PutKey(Json& out, const char* key, Json&& value);
// The value under `key` in object `j` (ASCII case folded if `fold` and the
// exact key is absent), or null.
const Json* FindKey(const Json& j, const char* key, bool fold);
void DecodeBool(const Json& j, bool& out, const DecodeOptions& o, const Path& p);
// Integers in [min, max], the unsigned ones in [0, umax].
int64_t DecodeSigned(const Json& j, const DecodeOptions& o, const Path& p, int64_t min,
                     int64_t max);
uint64_t DecodeUnsigned(const Json& j, const DecodeOptions& o, const Path& p, uint64_t max);
double DecodeNumber(const Json& j, const DecodeOptions& o, const Path& p);
void DecodeString(const Json& j, std::string& out, const DecodeOptions& o, const Path& p);

}  // namespace internal

template <typename T, typename = void>
struct Codec;

// Encodes any supported value.
template <typename T>
Json Encode(const T& value) {
  return Codec<T>::Encode(value);
}

// Decodes into `out`, keeping members whose keys are absent.
template <typename T>
void DecodeInto(const Json& j, T& out, const DecodeOptions& opts = {}) {
  internal::Path root;
  Codec<T>::Decode(j, out, opts, root);
}

template <typename T>
T Decode(const Json& j, const DecodeOptions& opts = {}) {
  T out{};
  DecodeInto(j, out, opts);
  return out;
}

template <typename T>
bool IsEmpty(const T& value) {
  return Codec<T>::IsEmpty(value);
}

// Whether `value` equals its type's zero value: false, 0, "", null, an absent
// optional (a present one is not zero, whatever it holds), an empty plain
// list or map, and a record whose every member is zero (inlined and extra
// members included). Other types answer through their codec's `IsZero`, or
// their own `IsZero()` (a zero Kubernetes time), or else count as zero when
// their codec calls them empty.
template <typename T>
bool IsZero(const T& value);

// ---- scalars ----------------------------------------------------------------

template <>
struct Codec<bool> {
  static Json Encode(bool v) { return v; }
  static bool IsEmpty(bool v) { return !v; }
  static void Decode(const Json& j, bool& out, const DecodeOptions& o, const internal::Path& p) {
    internal::DecodeBool(j, out, o, p);
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json Encode(T v) { return v; }
  static bool IsEmpty(T v) { return v == 0; }
  static void Decode(const Json& j, T& out, const DecodeOptions& o, const internal::Path& p) {
    if (j.is_null()) return;
    if constexpr (std::is_unsigned_v<T>)
      out = static_cast<T>(internal::DecodeUnsigned(j, o, p, std::numeric_limits<T>::max()));
    else
      out = static_cast<T>(internal::DecodeSigned(j, o, p, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max()));
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Json Encode(T v) { return v; }
  static bool IsEmpty(T v) { return v == 0; }
  static void Decode(const Json& j, T& out, const DecodeOptions& o, const internal::Path& p) {
    if (j.is_null()) return;
    out = static_cast<T>(internal::DecodeNumber(j, o, p));
  }
};

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Decode(const Json& j, std::string& out, const DecodeOptions& o,
                     const internal::Path& p) {
    internal::DecodeString(j, out, o, p);
  }
};

template <>
struct Codec<Duration> {
  static Json Encode(Duration v) { return FormatDuration(v); }
  static bool IsEmpty(Duration v) { return v.count() == 0; }
  static void Decode(const Json& j, Duration& out, const DecodeOptions& o, const internal::Path& p);
};

template <>
struct Codec<nlohmann::ordered_json> {
  static Json Encode(const Json& v) { return v; }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
  static void Decode(const Json& j, Json& out, const DecodeOptions&, const internal::Path&) {
    out = j;
  }
};

// ---- containers -------------------------------------------------------------

namespace internal {
template <typename T>
struct IsListOrMap : std::false_type {};
template <typename T>
struct IsListOrMap<std::vector<T>> : std::true_type {};
template <typename T>
struct IsListOrMap<std::map<std::string, T>> : std::true_type {};
}  // namespace internal

template <typename T>
struct Codec<std::optional<T>> {
  static Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Json(nullptr); }
  // An optional list or map is also empty when present with no entries:
  // omit-empty looks at its length, omit-zero at its presence.
  static bool IsEmpty(const std::optional<T>& v) {
    if constexpr (internal::IsListOrMap<T>::value)
      return !v.has_value() || v->empty();
    else
      return !v.has_value();
  }
  static void Decode(const Json& j, std::optional<T>& out, const DecodeOptions& o,
                     const internal::Path& p) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::Decode(j, *out, o, p);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Json Encode(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<T>::Encode(e));
    return a;
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Decode(const Json& j, std::vector<T>& out, const DecodeOptions& o,
                     const internal::Path& p) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) {
      if (o.weak_types && j.is_string()) {
        Json a = Json::array();
        for (auto& s : internal::SplitList(j.get_ref<const std::string&>())) a.push_back(s);
        return Decode(a, out, o, p);
      }
      if (o.weak_types && (j.is_number() || j.is_boolean())) {
        return Decode(Json::array({j}), out, o, p);
      }
      internal::TypeMismatch(p, "list", j);
    }
    std::vector<T> result(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      internal::Path ep{&p, {}, static_cast<long>(i)};
      Codec<T>::Decode(j[i], result[i], o, ep);
    }
    out = std::move(result);
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static Json Encode(const std::map<std::string, T>& v) {
    Json m = Json::object();
    m.get_ref<Json::object_t&>().reserve(v.size());
    for (const auto& [k, e] : v) m[k] = Codec<T>::Encode(e);
    return m;
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Decode(const Json& j, std::map<std::string, T>& out, const DecodeOptions& o,
                     const internal::Path& p) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_object()) internal::TypeMismatch(p, "object", j);
    std::map<std::string, T> result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      internal::Path ep{&p, it.key()};
      Codec<T>::Decode(it.value(), result[it.key()], o, ep);
    }
    out = std::move(result);
  }
};

// ---- records ----------------------------------------------------------------

namespace internal {

template <typename T>
const std::set<std::string, std::less<>>& KnownKeys();

template <typename T>
const std::set<std::string, std::less<>>& KnownKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> k;
    ApplyFields(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
                if (f.presence == kInline) {
                  if constexpr (Record<M>) {
                    const auto& inner = KnownKeys<M>();
                    k.insert(inner.begin(), inner.end());
                  }
                } else if (f.presence != kExtra) {
                  k.insert(f.key);
                }
              }(),
              ...);
        },
        T::kFields);
    return k;
  }();
  return keys;
}

// Whether record T declares `key` itself (not through an inlined record).
template <typename T>
constexpr bool OwnsKey(std::string_view key) {
  return ApplyFields(
      [&](const auto&... f) {
        return ((f.presence != kInline && f.presence != kExtra && std::string_view(f.key) == key) ||
                ...);
      },
      T::kFields);
}

// The records that inline the one being coded, outermost first: a key that
// one of them owns is theirs, and the inlined record neither writes nor reads
// it. Known at compile time, so a record without such clashes pays nothing.
template <typename... Outer>
struct Shadow {
  template <typename T>
  using With = Shadow<Outer..., T>;
  static constexpr bool Hides([[maybe_unused]] std::string_view key) {
    return (OwnsKey<Outer>(key) || ...);
  }
};

template <typename T, typename Sh = Shadow<>>
void EncodeRecordInto(const T& v, Json& out);
template <typename T, typename Sh = Shadow<>>
void DecodeRecordFrom(const Json& j, T& out, const DecodeOptions& o, const Path& p,
                      bool inlined = false);

template <typename T>
bool RecordIsZero(const T& v) {
  return ApplyFields([&](const auto&... f) { return (IsZero(v.*(f.member)) && ...); }, T::kFields);
}

// Field I of record T, as a constant: its presence rule picks the code at
// compile time, so that a field instantiates only what its rule needs.
template <typename T, size_t I>
inline constexpr auto kFieldOf = FieldAt<I>(T::kFields);

template <typename T>
inline constexpr size_t kFieldCount = kFieldListSize<decltype(T::kFields)>;

template <typename T, size_t I, typename Sh>
void EncodeField(const T& v, Json& out) {
  constexpr auto f = kFieldOf<T, I>;
  const auto& m = v.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (f.presence == kInline) {
    if constexpr (Record<M>) EncodeRecordInto<M, typename Sh::template With<T>>(m, out);
  } else if constexpr (f.presence != kExtra && Sh::Hides(f.key)) {
    return;
  } else if constexpr (f.presence == kExtra) {
    if constexpr (std::is_same_v<M, Json>) {
      if (m.is_object())
        for (auto it = m.begin(); it != m.end(); ++it)
          if (!out.contains(it.key())) out[it.key()] = it.value();
    }
  } else {
    if constexpr (f.presence == kOmitEmpty) {
      if (Codec<M>::IsEmpty(m)) return;
    } else if constexpr (f.presence == kOmitZero) {
      if (IsZero(m)) return;
    }
    PutKey(out, f.key, Codec<M>::Encode(m));
  }
}

template <typename T, typename Sh>
void EncodeRecordInto(const T& v, Json& out) {
  [&]<size_t... I>(std::index_sequence<I...>) { (EncodeField<T, I, Sh>(v, out), ...); }
  (std::make_index_sequence<kFieldCount<T>>{});
}

template <typename T, size_t I, typename Sh>
void DecodeField(const Json& j, T& out, const DecodeOptions& o, const Path& p, Json*& extra) {
  constexpr auto f = kFieldOf<T, I>;
  auto& m = out.*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (f.presence == kInline) {
    if constexpr (Record<M>) DecodeRecordFrom<M, typename Sh::template With<T>>(j, m, o, p, true);
  } else if constexpr (f.presence != kExtra && Sh::Hides(f.key)) {
    return;
  } else if constexpr (f.presence == kExtra) {
    if constexpr (std::is_same_v<M, Json>) extra = &m;
  } else {
    const Json* v = FindKey(j, f.key, o.fold_keys);
    if (v == nullptr) return;
    Path fp{&p, f.key};
    Codec<M>::Decode(*v, m, o, fp);
  }
}

template <typename T, typename Sh>
void DecodeRecordFrom(const Json& j, T& out, const DecodeOptions& o, const Path& p, bool inlined) {
  Json* extra = nullptr;
  [&]<size_t... I>(std::index_sequence<I...>) { (DecodeField<T, I, Sh>(j, out, o, p, extra), ...); }
  (std::make_index_sequence<kFieldCount<T>>{});
  // Unknown keys are the business of the outermost record of an inline chain.
  if (inlined || (extra == nullptr && !o.reject_unknown)) return;
  const auto& known = KnownKeys<T>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (known.count(it.key()) || (o.fold_keys && ContainsFolded(known, it.key()))) continue;
    if (extra != nullptr) {
      if (!extra->is_object()) *extra = Json::object();
      (*extra)[it.key()] = it.value();
    } else {
      Path fp{&p, it.key()};
      Fail(fp, "unknown key");
    }
  }
}

}  // namespace internal

namespace internal {

// The field-table codec of record T, instantiated where it is used, unless
// T declares its codec out of line (below).
template <typename T>
struct RecordCodec {
  static Json Encode(const T& v) {
    Json out = Json::object();
    // The object's entries have const keys and are copied, not moved, when
    // the storage grows: size it once.
    out.get_ref<Json::object_t&>().reserve(kFieldCount<T>);
    EncodeRecordInto(v, out);
    return out;
  }
  static void Decode(const Json& j, T& out, const DecodeOptions& o, const Path& p) {
    if (j.is_null()) return;
    if (!j.is_object()) TypeMismatch(p, "object", j);
    DecodeRecordFrom(j, out, o, p);
  }
};

template <typename T>
concept OutOfLineRecord = requires(const T& v, T& out, const Json& j, const DecodeOptions& o,
                                   const Path& p) {
  SentrelEncodeRecord(v);
  SentrelDecodeRecord(j, out, o, p);
};

}  // namespace internal

// A record type whose codec is large and used in many places declares it
// beside the type with SENTREL_DECLARE_RECORD_CODEC(T) and defines it in one
// .cc with SENTREL_DEFINE_RECORD_CODEC(T): every other translation unit then
// calls it instead of instantiating the whole tree of field tables again.
#define SENTREL_DECLARE_RECORD_CODEC(T)                                \
  ::sentrel::json::Json SentrelEncodeRecord(const T& value);           \
  void SentrelDecodeRecord(const ::sentrel::json::Json& j, T& out,     \
                           const ::sentrel::json::DecodeOptions& opts, \
                           const ::sentrel::json::internal::Path& path)

#define SENTREL_DEFINE_RECORD_CODEC(T)                                     \
  ::sentrel::json::Json SentrelEncodeRecord(const T& value) {              \
    return ::sentrel::json::internal::RecordCodec<T>::Encode(value);       \
  }                                                                        \
  void SentrelDecodeRecord(const ::sentrel::json::Json& j, T& out,         \
                           const ::sentrel::json::DecodeOptions& opts,     \
                           const ::sentrel::json::internal::Path& path) {  \
    ::sentrel::json::internal::RecordCodec<T>::Decode(j, out, opts, path); \
  }

template <Record T>
struct Codec<T> {
  static Json Encode(const T& v) {
    if constexpr (internal::OutOfLineRecord<T>)
      return SentrelEncodeRecord(v);
    else
      return internal::RecordCodec<T>::Encode(v);
  }
  // Like the peers' encoders, a record value is never "empty".
  static bool IsEmpty(const T&) { return false; }
  static void Decode(const Json& j, T& out, const DecodeOptions& o, const internal::Path& p) {
    if constexpr (internal::OutOfLineRecord<T>)
      SentrelDecodeRecord(j, out, o, p);
    else
      internal::RecordCodec<T>::Decode(j, out, o, p);
  }
};

namespace internal {
template <typename T>
struct IsOptionalType : std::false_type {};
template <typename T>
struct IsOptionalType<std::optional<T>> : std::true_type {};
}  // namespace internal

template <typename T>
bool IsZero(const T& value) {
  if constexpr (internal::IsOptionalType<T>::value)
    return !value.has_value();
  else if constexpr (Record<T>)
    return internal::RecordIsZero(value);
  else if constexpr (requires { Codec<T>::IsZero(value); })
    return Codec<T>::IsZero(value);
  else if constexpr (requires { value.IsZero(); })
    return value.IsZero();
  else
    return Codec<T>::IsEmpty(value);
}

// ---- the key tree of a record type ------------------------------------------

// The static shape of a record type: its keys, their documentation and what
// kind of value each holds. Used to document configuration files and to bind
// environment variables to keys. Recursive record types are not supported.
struct Shape {
  enum Kind { kScalar, kList, kMap, kObject, kAny };
  Kind kind = kScalar;
  std::string_view doc;  // the field table's text, which lives as long as the program
  std::vector<std::pair<std::string, std::shared_ptr<const Shape>>> fields;  // kObject
  std::shared_ptr<const Shape> element;                                      // kList, kMap
};

template <typename T>
std::shared_ptr<const Shape> ShapeOf();

namespace internal {
template <typename T>
struct ShapeBuilder {
  static std::shared_ptr<Shape> Build() {
    auto s = std::make_shared<Shape>();
    if constexpr (std::is_same_v<T, Json>) {
      s->kind = Shape::kAny;
    } else if constexpr (Record<T>) {
      s->kind = Shape::kObject;
      AddFields<T>(*s);
    }
    return s;
  }
  template <typename R>
  static void AddFields(Shape& s) {
    ApplyFields(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>;
                if (f.presence == kInline) {
                  if constexpr (Record<M>) AddFields<M>(s);
                  return;
                }
                if (f.presence == kExtra) return;
                auto child = ShapeBuilder<M>::Build();
                child->doc = f.doc;
                s.fields.emplace_back(f.key, std::move(child));
              }(),
              ...);
        },
        R::kFields);
  }
};
template <typename T>
struct ShapeBuilder<std::optional<T>> {
  static std::shared_ptr<Shape> Build() { return ShapeBuilder<T>::Build(); }
};
template <typename T>
struct ShapeBuilder<std::vector<T>> {
  static std::shared_ptr<Shape> Build() {
    auto s = std::make_shared<Shape>();
    s->kind = Shape::kList;
    s->element = ShapeOf<T>();
    return s;
  }
};
template <typename T>
struct ShapeBuilder<std::map<std::string, T>> {
  static std::shared_ptr<Shape> Build() {
    auto s = std::make_shared<Shape>();
    s->kind = Shape::kMap;
    s->element = ShapeOf<T>();
    return s;
  }
};
}  // namespace internal

// Built at each call and owned by the caller: a shape is read once per
// configuration load or generated file, and kept for the process it would
// hold some hundred kilobytes for nothing.
template <typename T>
std::shared_ptr<const Shape> ShapeOf() {
  return internal::ShapeBuilder<T>::Build();
}

}  // namespace sentrel::json
