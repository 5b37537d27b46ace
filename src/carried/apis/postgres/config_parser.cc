/*
 * Turns configuration text into typed members and back. The record reader in the header settles on
 * one text per member, with LookupEnv and DefaultText as its later sources, and hands it to the
 * Store overload for the member's type. The boolean and integer overloads parse into a local and
 * assign only on success, so text that fails is logged through SkipInvalid and the member keeps
 * its value.
 */
#include "carried/apis/postgres/config_parser.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "log/log.h"

namespace sentrel::apis::postgres::configparser {

namespace {

log::Logger Logger() { return log::Default().Named("configparser"); }

bool ParseBool(std::string_view t, bool* out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    *out = false;
    return true;
  }
  return false;
}

// A signed 64-bit decimal integer: an optional sign and digits, nothing else.
bool ParseInt(std::string_view t, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    i = 1;
  }
  // Refuses empty text and a lone sign, which the loop below would otherwise pass as 0.
  if (i == t.size()) return false;
  // Accumulate towards the negative side, whose range is one larger.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. The division truncates
    // towards zero: with v at -922337203685477580, d = 8 gives that same bound and lands exactly
    // on kMin, while d = 9 gives a bound ending in 579 and is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus sign is refused
    // instead of negated.
    if (v == kMin) return false;
    v = -v;
  }
  *out = v;
  return true;
}

}  // namespace

// Yields one item more than there are commas: "a,,b" gives three items, and empty text gives one
// empty item, not an empty list.
std::vector<std::string> SplitAndTrim(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = text.find(',');
    items.emplace_back(TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

namespace internal {

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void SkipInvalid(const char* name, const std::string& text, const char* message) {
  Logger().Info().Str("field", name).Str("value", text).Msg(message);
}

void Store(const char* name, const std::string& text, bool& member) {
  bool v;
  if (!ParseBool(text, &v)) {
    return SkipInvalid(name, text, "Skipping invalid boolean value parsing configuration");
  }
  member = v;
}

void Store(const char* name, const std::string& text, int64_t& member) {
  int64_t v;
  if (!ParseInt(text, &v)) {
    return SkipInvalid(name, text, "Skipping invalid integer value parsing configuration");
  }
  member = v;
}

void Store(const char* name, const std::string& text, std::optional<int64_t>& member) {
  // An absent default is written as empty text by DefaultText, so this must return quietly and not
  // be logged as a bad integer.
  if (text.empty()) return;
  int64_t v;
  if (!ParseInt(text, &v)) {
    return SkipInvalid(name, text, "Skipping invalid integer pointer value parsing configuration");
  }
  member = v;
}

void Store(const char*, const std::string& text, std::string& member) { member = text; }

void Store(const char*, const std::string& text, const std::vector<std::string>& default_list,
           std::vector<std::string>& member) {
  member = text.empty() ? default_list : SplitAndTrim(text);
}

std::string DefaultText(bool v) { return v ? "true" : "false"; }
std::string DefaultText(int64_t v) { return std::to_string(v); }
std::string DefaultText(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string();
}
std::string DefaultText(const std::string& v) { return v; }

}  // namespace internal

}  // namespace sentrel::apis::postgres::configparser
