#include "db/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "db/errors.h"

namespace sentrel::db {

namespace {

// Type OIDs of the built-in types the conversions know.
constexpr uint32_t kBoolOid = 16;
constexpr uint32_t kByteaOid = 17;
constexpr uint32_t kInt8Oid = 20;
constexpr uint32_t kInt2Oid = 21;
constexpr uint32_t kInt4Oid = 23;
constexpr uint32_t kOidOid = 26;
constexpr uint32_t kJsonOid = 114;
constexpr uint32_t kFloat4Oid = 700;
constexpr uint32_t kFloat8Oid = 701;
constexpr uint32_t kNameArrayOid = 1003;
constexpr uint32_t kTextArrayOid = 1009;
constexpr uint32_t kBpcharArrayOid = 1014;
constexpr uint32_t kVarcharArrayOid = 1015;
constexpr uint32_t kTimestampOid = 1114;
constexpr uint32_t kTimestamptzOid = 1184;
constexpr uint32_t kJsonbOid = 3802;

[[noreturn]] void Fail(const FieldView& f, std::string_view problem) {
  throw ScanError(fmt::format("can't scan column {} ({}): {}", f.index, f.name, problem));
}

void RequireValue(const FieldView& f, std::string_view into) {
  if (f.null) Fail(f, fmt::format("cannot scan NULL into {}", into));
}

template <typename T>
void ParseInteger(const FieldView& f, T& out, std::string_view into) {
  RequireValue(f, into);
  T v{};
  auto [ptr, ec] = std::from_chars(f.text.data(), f.text.data() + f.text.size(), v);
  if (ec == std::errc::result_out_of_range) Fail(f, fmt::format("{} out of range", f.text));
  if (ec != std::errc() || ptr != f.text.data() + f.text.size()) {
    Fail(f, fmt::format("cannot convert {} into {}", f.text, into));
  }
  out = v;
}

double ParseFloatText(const FieldView& f, std::string_view into) {
  RequireValue(f, into);
  std::string_view t = f.text;
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    Fail(f, fmt::format("cannot convert {} into {}", t, into));
  }
  return v;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

std::string FormatTimestamp(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), rest.count());
}

bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The ISO output of timestamp and timestamptz: "2024-05-01 12:34:56.123456+02",
// the fraction and offset (hours, optional minutes and seconds) optional.
std::optional<Timestamp> ParseTimestampText(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!ParseDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
      !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  int64_t offset_seconds = 0;
  if (i < s.size()) {
    if (s[i] != '+' && s[i] != '-') return std::nullopt;
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0, os = 0;
    if (!ParseDigits(s, i, 2, oh)) return std::nullopt;
    i += 2;
    if (i < s.size() && s[i] == ':') {
      if (!ParseDigits(s, i + 1, 2, om)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!ParseDigits(s, i + 1, 2, os)) return std::nullopt;
        i += 3;
      }
    }
    if (i != s.size()) return std::nullopt;
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  Timestamp t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + microseconds{micros};
  return t - seconds{offset_seconds};
}

// Parses a one-dimensional array literal; NULL elements come back as nullopt.
std::optional<std::vector<std::optional<std::string>>> ParseArray(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::vector<std::optional<std::string>> out;
  size_t i = 1;
  size_t end = s.size() - 1;
  if (i == end) return out;
  while (true) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < end) ++i;
        item += s[i++];
      }
      if (i >= end) return std::nullopt;
      ++i;  // closing quote
    } else {
      while (i < end && s[i] != ',') {
        if (s[i] == '{' || s[i] == '"') return std::nullopt;  // nested or malformed
        if (s[i] == '\\' && i + 1 < end) ++i;
        item += s[i++];
      }
    }
    if (!quoted && (item == "NULL" || item == "null")) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(item));
    }
    if (i == end) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

bool IsTextArrayType(uint32_t oid) {
  return oid == kTextArrayOid || oid == kVarcharArrayOid || oid == kBpcharArrayOid ||
         oid == kNameArrayOid;
}

std::optional<std::string> DecodeHexBytea(std::string_view t) {
  if (!t.starts_with("\\x") || t.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((t.size() - 2) / 2);
  for (size_t i = 2; i < t.size(); i += 2) {
    int hi = HexValue(t[i]), lo = HexValue(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string EncodeHexBytea(std::string_view data) {
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void RequireNoNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw Error("text argument contains a NUL byte; pass bytes as db::Bytes");
  }
}

// The value's text form, as a text-format parameter or COPY field holds it.
std::string TextForm(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(const std::string& s) const {
      RequireNoNul(s);
      return s;
    }
    std::string operator()(const std::vector<std::string>& items) const {
      for (const auto& item : items) RequireNoNul(item);
      return internal::ArrayLiteral(items);
    }
    std::string operator()(const Bytes& b) const { return EncodeHexBytea(b.data); }
    std::string operator()(const json::Json& j) const { return j.dump(); }
    std::string operator()(Timestamp t) const { return FormatTimestamp(t); }
  };
  return std::visit(Visitor{}, v.get());
}

}  // namespace

namespace internal {

std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

EncodedParam EncodeParam(const Value& v) {
  EncodedParam p;
  if (v.is_null()) return p;
  p.null = false;
  const Value::Variant& var = v.get();
  if (const Bytes* b = std::get_if<Bytes>(&var)) {
    p.text = b->data;
    p.binary = true;
    p.type_oid = kByteaOid;
    return p;
  }
  p.text = TextForm(v);
  // Scalars go untyped, as literals do: the server gives them the type the
  // statement needs (an int4 function argument, a timestamp column).
  if (std::holds_alternative<std::vector<std::string>>(var)) p.type_oid = kTextArrayOid;
  return p;
}

void AppendCopyText(const Value& v, std::string& out) {
  if (v.is_null()) {
    out += "\\N";
    return;
  }
  for (char c : TextForm(v)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace internal

void ScanField(const FieldView& f, std::string& out) {
  RequireValue(f, "a text");
  out.assign(f.text);
}

void ScanField(const FieldView& f, bool& out) {
  RequireValue(f, "a bool");
  if (f.text == "t" || f.text == "true") {
    out = true;
  } else if (f.text == "f" || f.text == "false") {
    out = false;
  } else {
    Fail(f, fmt::format("cannot convert {} into a bool", f.text));
  }
}

void ScanField(const FieldView& f, int16_t& out) { ParseInteger(f, out, "an int16"); }
void ScanField(const FieldView& f, int32_t& out) { ParseInteger(f, out, "an int32"); }
void ScanField(const FieldView& f, int64_t& out) { ParseInteger(f, out, "an int64"); }
void ScanField(const FieldView& f, uint32_t& out) { ParseInteger(f, out, "a uint32"); }
void ScanField(const FieldView& f, uint64_t& out) { ParseInteger(f, out, "a uint64"); }
void ScanField(const FieldView& f, double& out) { out = ParseFloatText(f, "a double"); }
void ScanField(const FieldView& f, float& out) {
  out = static_cast<float>(ParseFloatText(f, "a float"));
}

void ScanField(const FieldView& f, std::vector<std::string>& out) {
  out.clear();
  if (f.null) return;
  auto items = ParseArray(f.text);
  if (!items) Fail(f, fmt::format("cannot convert {} into a text list", f.text));
  out.reserve(items->size());
  for (auto& item : *items) {
    if (!item) Fail(f, "cannot scan a NULL element into a text list");
    out.push_back(std::move(*item));
  }
}

void ScanField(const FieldView& f, Bytes& out) {
  RequireValue(f, "bytes");
  if (f.type_oid == kByteaOid) {
    auto data = DecodeHexBytea(f.text);
    if (!data) Fail(f, "bytea is not in hex format");
    out.data = std::move(*data);
    return;
  }
  out.data.assign(f.text);
}

void ScanField(const FieldView& f, json::Json& out) {
  RequireValue(f, "JSON");
  try {
    out = json::Json::parse(f.text);
  } catch (const std::exception& e) {
    Fail(f, fmt::format("invalid JSON: {}", e.what()));
  }
}

void ScanField(const FieldView& f, Timestamp& out) {
  RequireValue(f, "a time stamp");
  auto t = ParseTimestampText(f.text);
  if (!t) Fail(f, fmt::format("cannot convert {} into a time stamp", f.text));
  out = *t;
}

void ScanField(const FieldView& f, std::chrono::system_clock::time_point& out) {
  Timestamp t;
  ScanField(f, t);
  out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

void ScanField(const FieldView& f, Value& out) { out = NativeValue(f); }

Value NativeValue(const FieldView& f) {
  if (f.null) return Value();
  switch (f.type_oid) {
    case kBoolOid: {
      bool b;
      ScanField(f, b);
      return b;
    }
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t n;
      ScanField(f, n);
      return n;
    }
    case kFloat4Oid:
    case kFloat8Oid:
      return ParseFloatText(f, "a double");
    case kJsonOid:
    case kJsonbOid: {
      json::Json j;
      ScanField(f, j);
      return Value::FromJson(std::move(j));
    }
    case kByteaOid: {
      Bytes b;
      ScanField(f, b);
      return b;
    }
    case kTimestampOid:
    case kTimestamptzOid:
      if (auto t = ParseTimestampText(f.text)) return *t;
      return std::string(f.text);  // infinity, BC dates
    default:
      break;
  }
  if (IsTextArrayType(f.type_oid)) {
    auto items = ParseArray(f.text);
    if (items && std::all_of(items->begin(), items->end(), [](const auto& i) { return i; })) {
      std::vector<std::string> out;
      for (auto& item : *items) out.push_back(std::move(*item));
      return out;
    }
  }
  return std::string(f.text);
}

}  // namespace sentrel::db
