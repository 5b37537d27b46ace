// Text formats shared with the agent's peers: quoted strings in the escape
// rules of the server's logs and error texts (`%q`), RFC 3339 time stamps with
// nanoseconds, and random UUIDs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

// `s` in double quotes with Go-compatible escapes: \a \b \f \n \r \t \v \\ \",
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// invalid UTF-8 bytes as \xNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// The inverse for double-quoted and back-quoted texts; nullopt when `s` is not
// one well-formed quoted text.
std::optional<std::string> Unquote(std::string_view s);

// "2006-01-02T15:04:05.999999999Z": UTC, trailing zeros of the fraction
// removed (no fraction for whole seconds).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Parses RFC 3339 with optional fraction and a "Z" or ±hh:mm offset.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUID();

// Standard base64 with padding.
std::string EncodeBase64(std::string_view data);
// Decodes standard padded base64, ignoring ASCII white space (line breaks of
// PEM-like texts); nullopt for anything malformed.
std::optional<std::string> DecodeBase64(std::string_view text);

// `s` without leading and trailing characters of `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);
// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

// Percent-encodes `s` for the user-information part of a URL.
std::string EscapeUserInfo(std::string_view s);

}  // namespace sentrel
