/*
 * Turns a JSON tree into a protobuf Value by recursive descent. ToStructValue starts Build at
 * depth 0 on a local message, and Build fills each list element or object member in place inside
 * its parent. The first refusal returns false through all levels, so a partly filled message is
 * dropped and the caller gets nullopt.
 */
#include "proto/struct_value.h"

#include <cmath>

#include "base/text.h"

namespace sentrel::proto {
namespace {

// Fills `out`; false when `value` cannot be carried.
bool Build(const json::Json& value, google::protobuf::Value& out, int depth) {
  switch (value.type()) {
    case json::Json::value_t::null:
      out.set_null_value(google::protobuf::NULL_VALUE);
      return true;
    case json::Json::value_t::boolean:
      out.set_bool_value(value.get<bool>());
      return true;
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float: {
      // Integers beyond 2^53 may be rounded: 18446744073709551615 becomes 1.8446744073709552e+19.
      double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      out.set_number_value(d);
      return true;
    }
    case json::Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!IsValidUTF8(s)) return false;
      out.set_string_value(s);
      return true;
    }
    case json::Json::value_t::array: {
      // Lists and objects fit at depths 0 to 99; at depth 100 even an empty one is refused, while
      // a scalar there still passes.
      if (depth >= kMaxStructValueDepth) return false;
      // Selects the list kind even when the array is empty, so `[]` stays a list.
      auto* list = out.mutable_list_value();
      for (const auto& e : value) {
        if (!Build(e, *list->add_values(), depth + 1)) return false;
      }
      return true;
    }
    case json::Json::value_t::object: {
      if (depth >= kMaxStructValueDepth) return false;
      auto* fields = out.mutable_struct_value()->mutable_fields();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!IsValidUTF8(it.key())) return false;
        if (!Build(it.value(), (*fields)[it.key()], depth + 1)) return false;
      }
      return true;
    }
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::optional<google::protobuf::Value> ToStructValue(const json::Json& value) {
  google::protobuf::Value out;
  if (!Build(value, out, 0)) return std::nullopt;
  return out;
}

}  // namespace sentrel::proto
