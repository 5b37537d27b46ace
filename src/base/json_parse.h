// JSON text from outside the process (configuration files, JSON values in
// environment variables), parsed with a bound on nesting.
//
// The parser itself does not recurse, but everything that walks the tree
// afterwards does (merging, copying, decoding): a document nested 100,000
// deep would overflow the stack there. Parse refuses it up front.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"

namespace sentrel::json {

// Levels of arrays and objects, the outermost being level 1.
inline constexpr int kMaxParseDepth = 256;

class ParseError : public Error {
 public:
  using Error::Error;
};

// Parses one JSON value (surrounding white space allowed). Throws ParseError,
// and nothing else of the JSON library: "json: nesting deeper than 256
// levels", "json: " and the parser's description of malformed text with its
// line and column, or "json: number overflow parsing" for a number beyond a
// double (never the text itself, which may hold a secret).
Json Parse(std::string_view text, int max_depth = kMaxParseDepth);

}  // namespace sentrel::json
