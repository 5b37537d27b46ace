// JSON text that is safe to embed in HTML and JavaScript, the form in which
// the agent's JSON reports go out: inside strings, <, > and & become \u003c,
// \u003e and \u0026, and the line and paragraph separators U+2028 and U+2029
// become \u2028 and \u2029. The result is equivalent JSON, byte for byte the
// same apart from these escapes.
#pragma once

#include <string>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel {

// Escapes an already serialised JSON text. None of these characters may stand
// outside a string in valid JSON, so the whole text is rewritten as it is.
std::string HTMLSafeJSON(std::string_view json_text);

// `value` serialised compactly, then escaped as above.
std::string DumpHTMLSafeJSON(const json::Json& value);

}  // namespace sentrel
