/*
 * Turns parsed JSON values into C++ scalars and names the place of each failure. A decoder first
 * takes the JSON type that fits, then, under weak_types, some others such as numbers written as
 * text; what is left goes through TypeMismatch and Fail and leaves as a DecodeError carrying the
 * path. Null leaves the target unchanged for booleans, strings and durations, but is a mismatch
 * for integers and numbers. The key lookups and list splitting are helpers that keep no state.
 */
#include "base/json_codec.h"

#include <fmt/format.h>

namespace sentrel::json {

// The base is initialised before path_, so the message is built while path still holds its text;
// only then is it moved.
DecodeError::DecodeError(std::string path, const std::string& problem)
    : Error(path.empty() ? fmt::format("json: {}", problem)
                         : fmt::format("json: {}: {}", path, problem)),
      path_(std::move(path)) {}

namespace internal {

// Nodes link only to their parents, so the chain is collected from the leaf and read backwards.
// Key "servers", index 2 and key "port" give "servers[2].port". A node with a negative index and
// an empty key adds nothing.
std::string Path::Text() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->index >= 0) {
      out += fmt::format("[{}]", p->index);
    } else if (!p->key.empty()) {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out;
}

void Fail(const Path& path, const std::string& problem) { throw DecodeError(path.Text(), problem); }

namespace {
const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}
}  // namespace

void TypeMismatch(const Path& path, std::string_view want, const Json& got) {
  Fail(path, fmt::format("expected {}, got {}", want, KindName(got)));
}

// For text it doesn't know it returns false and leaves *out alone, which lets DecodeBool go on to
// its mismatch error.
bool ParseBoolText(std::string_view t, bool* out) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    *out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Empty text gives an empty list, but empty parts between commas are kept: "a, ,b" gives "a", ""
// and "b", and "a," gives "a" and "".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A string yields its bare contents; dump would add quotes and escapes.
std::string ScalarText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

namespace {
// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// Of several keys that differ only in case, the first in iteration order wins.
Json::const_iterator FindFolded(const Json& j, std::string_view key) {
  for (auto it = j.begin(); it != j.end(); ++it)
    if (EqualFolded(it.key(), key)) return it;
  return j.end();
}

bool ContainsFolded(const std::set<std::string, std::less<>>& keys, std::string_view key) {
  for (const auto& k : keys)
    if (EqualFolded(k, key)) return true;
  return false;
}

void PutKey(Json& out, const char* key, Json&& value) { out[key] = std::move(value); }

// An exact match beats a folded one: with both "Name" and "name" present, asking for "name" finds
// "name". The pointer refers into j, so it is good only while j lives and that element stays in
// place.
const Json* FindKey(const Json& j, const char* key, bool fold) {
  auto it = j.find(key);
  if (it == j.end() && fold) it = FindFolded(j, key);
  return it == j.end() ? nullptr : &*it;
}

void DecodeBool(const Json& j, bool& out, const DecodeOptions& o, const Path& p) {
  if (j.is_null()) return;
  if (j.is_boolean()) {
    out = j.get<bool>();
    return;
  }
  if (o.weak_types && j.is_string() && ParseBoolText(j.get_ref<const std::string&>(), &out)) return;
  // Any integer but 0 counts as true, so 2 and -1 do as well.
  if (o.weak_types && j.is_number_integer()) {
    out = j.get<int64_t>() != 0;
    return;
  }
  TypeMismatch(p, "boolean", j);
}

namespace {
// The integer `j` holds, read from its text in the weak mode.
Json IntegerValue(const Json& j, const DecodeOptions& o, const Path& p) {
  if (o.weak_types && j.is_string()) {
    // The last argument turns off exceptions: malformed text gives a discarded value, which fails
    // the integer test below like any other mismatch. "12" is accepted; "1.5", "abc" and "007" are
    // not, the last because JSON forbids leading zeros.
    Json n = Json::parse(j.get_ref<const std::string&>(), nullptr, false);
    if (!n.is_number_integer()) TypeMismatch(p, "integer", j);
    return n;
  }
  if (!j.is_number_integer()) TypeMismatch(p, "integer", j);
  return j;
}
}  // namespace

int64_t DecodeSigned(const Json& j, const DecodeOptions& o, const Path& p, int64_t min,
                     int64_t max) {
  Json n = IntegerValue(j, o, p);
  // Compared while still unsigned: 18446744073709551615 converted to int64_t first would become -1
  // and could pass the range check.
  if (n.is_number_unsigned()) {
    auto v = n.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) Fail(p, "integer out of range");
    return static_cast<int64_t>(v);
  }
  auto v = n.get<int64_t>();
  if (v < min || v > max) Fail(p, "integer out of range");
  return v;
}

uint64_t DecodeUnsigned(const Json& j, const DecodeOptions& o, const Path& p, uint64_t max) {
  Json n = IntegerValue(j, o, p);
  if (n.is_number_unsigned()) {
    auto v = n.get<uint64_t>();
    if (v > max) Fail(p, "integer out of range");
    return v;
  }
  auto v = n.get<int64_t>();
  // The sign is tested before the cast, which would turn -1 into the largest uint64_t.
  if (v < 0 || static_cast<uint64_t>(v) > max) Fail(p, "integer out of range");
  return static_cast<uint64_t>(v);
}

double DecodeNumber(const Json& j, const DecodeOptions& o, const Path& p) {
  if (j.is_number()) return j.get<double>();
  if (o.weak_types && j.is_string()) {
    Json n = Json::parse(j.get_ref<const std::string&>(), nullptr, false);
    if (n.is_number()) return n.get<double>();
  }
  // Fail throws, so control never comes back here and no return value is needed.
  TypeMismatch(p, "number", j);
}

void DecodeString(const Json& j, std::string& out, const DecodeOptions& o, const Path& p) {
  if (j.is_null()) return;
  if (j.is_string()) {
    out = j.get<std::string>();
    return;
  }
  if (o.weak_types && (j.is_number() || j.is_boolean())) {
    // The number 42 becomes "42" and the boolean true becomes "true".
    out = ScalarText(j);
    return;
  }
  TypeMismatch(p, "string", j);
}

}  // namespace internal

void Codec<Duration>::Decode(const Json& j, Duration& out, const DecodeOptions& o,
                             const internal::Path& p) {
  if (j.is_null()) return;
  if (j.is_string()) {
    try {
      // Assigned only when parsing succeeds, so bad text leaves out as it was.
      out = ParseDuration(j.get_ref<const std::string&>());
    } catch (const DurationParseError& e) {
      // Rethrown as a DecodeError, so that the message also says where in the document the bad
      // duration stands.
      internal::Fail(p, e.what());
    }
    return;
  }
  if (o.weak_types && j.is_number_integer()) {
    // The integer is taken as a count in Duration's own unit, without scaling.
    out = Duration(j.get<int64_t>());
    return;
  }
  internal::TypeMismatch(p, "duration text", j);
}

}  // namespace sentrel::json
