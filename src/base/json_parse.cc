#include "base/json_parse.h"

#include <fmt/format.h>

namespace sentrel::json {

Json Parse(std::string_view text, int max_depth) {
  // The callback sees every value as it starts; `depth` counts the arrays
  // and objects around it.
  auto bound = [max_depth](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= max_depth) {
      throw ParseError(fmt::format("json: nesting deeper than {} levels", max_depth));
    }
    return true;
  };
  try {
    return Json::parse(text, bound);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...;
    // last read: '<text>'", "[json.exception.out_of_range.406] number
    // overflow parsing '<text>'": the text read may be part of a secret.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    what = what.substr(0, what.find("; last read: "));
    what = what.substr(0, what.find(" '"));
    throw ParseError(fmt::format("json: {}", what));
  }
}

}  // namespace sentrel::json
