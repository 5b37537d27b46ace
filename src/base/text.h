// Text formats shared with the agent's peers: quoted strings in the escape
// rules of the server's logs and error texts (`%q`), RFC 3339 time stamps with
// nanoseconds, random UUIDs, base64, trimming and ASCII case.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel {

// `s` in double quotes with Go-compatible escapes: \a \b \f \n \r \t \v \\ \",
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN,
// invalid UTF-8 bytes as \xNN; printable UTF-8 is kept.
std::string Quote(std::string_view s);

// `s` with Quote's escapes for every character Quote escapes except `"` and
// `\`, and no quotes around it: for texts that quote outside input (error
// messages), so that they never carry a control character to a terminal.
std::string EscapeUnprintable(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsValidUTF8(std::string_view s);

// IsValidUTF8's rule over a text that comes in pieces (a sequence may
// straddle two of them): `Feed` each piece in order, then `Ends` at the
// text's end. Once a piece is refused the stream stays refused.
class UTF8Stream {
 public:
  // Whether the text so far may still be valid.
  bool Feed(std::string_view piece);
  // Whether the text, ending here, is valid.
  bool Ends() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;                         // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range of the next one
};

// `s` with every byte that starts no valid UTF-8 sequence (in the sense of
// IsValidUTF8) replaced by U+FFFD; valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// Appends code point `cp` (at most U+10FFFF) to `out` as UTF-8.
void AppendRune(std::string& out, uint32_t cp);

// The inverse for double-quoted and back-quoted texts; nullopt when `s` is not
// one well-formed quoted text.
std::optional<std::string> Unquote(std::string_view s);

// "2006-01-02T15:04:05.999999999Z": UTC, trailing zeros of the fraction
// removed (no fraction for whole seconds).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// An RFC 3339 time stamp as it was written: the instant, its fraction and
// the offset it carried.
struct RFC3339Time {
  // The instant in whole seconds; unlike a system-clock time point it holds
  // every year the format can write (0000 to 9999).
  std::chrono::sys_seconds seconds;
  // The fraction in nanoseconds, and how many digits it was written with
  // (0: none).
  int32_t nanos = 0;
  int fraction_digits = 0;
  // East of UTC; "Z" is 0.
  int32_t offset_seconds = 0;

  // The date and time as written, in the zone of the offset.
  std::chrono::sys_seconds WallClock() const {
    return seconds + std::chrono::seconds(offset_seconds);
  }
  // The instant with its fraction; nullopt outside the range of the system
  // clock (about the years 1678 to 2261).
  std::optional<std::chrono::system_clock::time_point> TimePoint() const;
};

// The one RFC 3339 reader: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)",
// "t" and "z" also in lower case. It is strict where the peers that write
// these texts are: nullopt for a date that does not exist (February 30th,
// February 29th outside leap years), an hour over 23, a minute or second over
// 59 (no leap seconds), an offset over 23:59, a fraction without digits or
// with more than nine, and anything before or after the time stamp.
std::optional<RFC3339Time> ParseRFC3339Time(std::string_view text);

// The same as a system-clock instant; nullopt also outside that clock's range.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// A time stamp in the text form Postgres prints: "YYYY-MM-DD HH:MM:SS", an
// optional fraction of one to nine digits, and an optional offset "+hh",
// "+hh:mm" or "+hh:mm:ss" (or "-"); without an offset the time is UTC. As
// strict as ParseRFC3339Time about the date and time themselves; nullopt
// for anything else (an era suffix such as " BC" included).
std::optional<RFC3339Time> ParsePostgresTimestamp(std::string_view text);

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

// The non-empty pieces of `s` between `sep` ("/a//b/" gives "a" and "b").
std::vector<std::string> SplitNonEmpty(std::string_view s, char sep);

// ASCII case mapping and comparison, the same in every locale: header names,
// keywords and identifiers of the agent's formats are ASCII, and other bytes
// (UTF-8 included) pass through unchanged.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, or -1 for any other character.
int HexValue(char c);

// `s` with its %XX escapes decoded; a '%' without two hex digits after it
// stays as it is.
std::string PercentDecode(std::string_view s);

// Percent-encodes `s` for the user-information part of a URL.
std::string EscapeUserInfo(std::string_view s);

// `host` as the host of a URL's authority: percent-encoded like user
// information, except that a host with a colon (an IPv6 address) is written
// in brackets with its colons as they are. Whatever the host holds, it cannot
// end the authority or add to it.
std::string EscapeURLHost(std::string_view host);

}  // namespace sentrel
