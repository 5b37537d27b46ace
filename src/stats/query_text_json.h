// The JSON of a query-text sample, read and written again without touching
// its numbers: every number keeps the digits the database wrote (1.50 stays
// 1.50, 9223372036854775807 stays exact), objects are written with their keys
// in sorted order.
//
// Input comes from the monitored database, so nesting is bounded
// (kMaxJsonDepth) and a deeper document is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::stats {

inline constexpr int kMaxJsonDepth = 64;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // a number's digits, a string's value, "true" or "false"
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;
};

// Throws sentrel::Error on malformed input or nesting beyond kMaxJsonDepth.
JsonValue ParseJsonKeepingNumbers(std::string_view text);
std::string WriteJson(const JsonValue& v);

// The value of `query_id` of a sample object as a signed 64-bit integer, 0
// when the key is absent; throws when it is not such an integer.
int64_t QueryIDOf(std::string_view json);

}  // namespace sentrel::stats
