/*
 * Rewrites serialised JSON in a single pass over its bytes, replacing the few that need escaping
 * and copying the others; the second function serialises a value and sends the text through the
 * first.
 */
#include "base/html_safe_json.h"

namespace sentrel {

std::string HTMLSafeJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < in.size() &&
        static_cast<unsigned char>(in[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(in[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(in[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own increment this passes all three bytes of the separator.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string DumpHTMLSafeJSON(const json::Json& value) {
  // Strict handling throws on invalid UTF-8 instead of replacing it.
  return HTMLSafeJSON(value.dump(-1, ' ', false, json::Json::error_handler_t::strict));
}

}  // namespace sentrel
