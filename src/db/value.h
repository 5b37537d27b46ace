// Values that go into statements as bound parameters and come back out of
// result rows.
//
// Arguments are always sent as bound parameters, never spliced into SQL text.
// They travel in libpq's text format and untyped, so that the server gives
// each the type the statement needs, as it does for a literal (cast in the
// statement where it cannot tell: `SELECT $1::int8`); text lists go as
// `text[]` array literals (for `= ANY($1)`), bytes in binary as `bytea`.
//
// Result values are converted by their destination type in `Scan`: a NULL
// converts only into `std::optional`, `Value` or a list (which stays empty);
// a NULL into a plain text or number is a `ScanError`, not an empty value.
// `Value` as destination gives the value in its native form, chosen by the
// column's type.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::db {

// Raw bytes (`bytea`).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A point in time (`timestamptz`; `timestamp` columns are read as UTC).
// PostgreSQL keeps microseconds.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

class Value {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string,
                               std::vector<std::string>, Bytes, json::Json, Timestamp>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  // Throws for unsigned values beyond int64's range.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
      : v_(static_cast<int64_t>(v)) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throw Error("integer argument out of range of int8");
    }
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(std::vector<std::string> v) : v_(std::move(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Timestamp v) : v_(v) {}
  Value(std::chrono::system_clock::time_point v)
      : v_(std::chrono::time_point_cast<std::chrono::microseconds>(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  // JSON goes in as its text, untyped (json or jsonb by the statement).
  static Value FromJson(json::Json j) {
    Value v;
    v.v_ = std::move(j);
    return v;
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& get() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

namespace internal {

// A parameter as libpq takes it.
struct EncodedParam {
  bool null = true;
  std::string text;
  uint32_t type_oid = 0;  // 0: the server infers it
  bool binary = false;
};

EncodedParam EncodeParam(const Value& v);

// The text of `v` as COPY's text format writes it (NULL as \N, escapes).
void AppendCopyText(const Value& v, std::string& out);

// A text[] array literal: every element double-quoted.
std::string ArrayLiteral(const std::vector<std::string>& items);

}  // namespace internal

// One field of a result row, as handed to the conversions below.
struct FieldView {
  std::string_view text;  // the value in text format
  bool null = false;
  uint32_t type_oid = 0;
  std::string_view name;
  int index = 0;
};

// Conversions of one field into a destination; throw ScanError.
void ScanField(const FieldView& f, std::string& out);
void ScanField(const FieldView& f, bool& out);
void ScanField(const FieldView& f, int16_t& out);
void ScanField(const FieldView& f, int32_t& out);
void ScanField(const FieldView& f, int64_t& out);
void ScanField(const FieldView& f, uint32_t& out);
void ScanField(const FieldView& f, uint64_t& out);
void ScanField(const FieldView& f, double& out);
void ScanField(const FieldView& f, float& out);
void ScanField(const FieldView& f, std::vector<std::string>& out);  // text[] and friends
void ScanField(const FieldView& f, Bytes& out);
void ScanField(const FieldView& f, json::Json& out);
void ScanField(const FieldView& f, Timestamp& out);
void ScanField(const FieldView& f, std::chrono::system_clock::time_point& out);
void ScanField(const FieldView& f, Value& out);  // native form by column type

template <typename T>
void ScanField(const FieldView& f, std::optional<T>& out) {
  if (f.null) {
    out.reset();
    return;
  }
  ScanField(f, out.emplace());
}

// The native form of a field: bool, int64 (int2, int4, int8, oid), double
// (float4, float8), text[] family as a text list, json/jsonb as JSON, bytea
// as Bytes, timestamp/timestamptz as Timestamp, everything else (numeric,
// date, uuid, ...) as its text.
Value NativeValue(const FieldView& f);

}  // namespace sentrel::db
