/*
 * Converts between raw bytes and the text forms used elsewhere: UTF-8, quoted literals,
 * percent-escapes, base64, UUIDs and timestamps. Whole-string UTF-8 work and quoting rest on one
 * strict decoder that reports a bad byte as -1 with length 1, so callers can step past it and go
 * on; the stream checker applies the same rules byte by byte and keeps its state between calls.
 * The parsers accept a string completely or return nullopt, and never throw for bad input.
 * Timestamps go through a broken-down form that keeps the written offset and digit count, and only
 * then, if wanted, to a clock time. Case and digit tests compare ASCII ranges directly, so the
 * locale plays no part.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

namespace sentrel {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Needs i < s.size(). The cast matters because char may be signed, which would make bytes from
  // 0x80 up negative and pass the ASCII test.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // The lead byte fixes the length n, gives the top bits of the code point, and sets min, the
  // smallest value that needs that many bytes.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead before it (0x80 to 0xBF), or a byte from 0xF8 up, which
    // starts nothing in UTF-8.
    return {-1, 1};
  }
  // A sequence cut off by the end of the string is invalid from its first byte; without this test
  // the loop would read past the view.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 AF would give 0x2F, below the 0x80 minimum for two bytes), values
  // past the Unicode range, and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

}  // namespace

// Encodes without checking: a surrogate or a value above 0x10FFFF would come out as invalid UTF-8,
// so the caller must rule them out first, as Unquote does. 0x20AC takes the three-byte branch:
// 0xE0|0x2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
void AppendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space. A conservative approximation for
// non-ASCII: everything but the C1 controls, the other Unicode spaces and
// format characters, and the non-characters.
bool IsPrintable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xA0 || cp == 0xAD) return false;  // no-break space, soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // every plane: 0xFFFE, 0xFFFF, 0x1FFFE, 0x1FFFF and so on.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Planes 15 and 16, which are private use as well.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// Returns -1 for anything but a hex digit, which lets callers test the sign instead of checking
// the character first.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient: a '%' without two hex digits after it is copied as it stands, so "100%" and "%zz" come
// back unchanged, while "%41" gives 4 * 16 + 1 = 65, 'A'. A '+' is not turned into a space. The
// decoded bytes need not be valid UTF-8.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

namespace {

// The index of the first byte at or after `i` that is not ASCII, or s.size().
// Most text is ASCII: eight bytes are looked at in one step.
size_t SkipASCII(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // Copied rather than read through a cast pointer, since the view's data may have any
    // alignment.
    std::memcpy(&word, s.data() + i, sizeof word);
    // A high bit somewhere in the word means a non-ASCII byte among these eight; the byte loop
    // below then finds which one, and also handles a tail shorter than eight, so byte order does
    // not matter.
    if ((word & kHighBits) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  // After each decoded sequence the scan jumps over the next ASCII stretch, so DecodeRune is only
  // called at a byte of 0x80 or above. An empty string is valid.
  for (size_t i = SkipASCII(s, 0); i < s.size(); i = SkipASCII(s, i)) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

// Checks text that arrives in pieces cut anywhere, even within a character. need_ counts the
// continuation bytes still owed, and lo_ and hi_ bound the next one. True means no error so far: a
// piece that ends in mid-sequence also returns true, with need_ still above zero. Once ok_ is
// false it stays so here and later pieces are not looked at.
bool UTF8Stream::Feed(std::string_view piece) {
  for (size_t i = 0; ok_ && i < piece.size(); ++i) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (need_ > 0) {
      ok_ = b >= lo_ && b <= hi_;
      --need_;
      // Only the second byte of a sequence can have a narrowed range; from the third on, the full
      // continuation range applies again.
      lo_ = 0x80;
      hi_ = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    lo_ = 0x80;
    hi_ = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms; they fall through to
    // the error branch.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b == 0xE0) {
      // The narrowed second byte does the work of DecodeRune's final range test without assembling
      // the code point: E0 needs at least A0 and F0 at least 90 to not be overlong, ED at most 9F
      // to stay below the surrogates, F4 at most 8F to stay within 0x10FFFF.
      need_ = 2, lo_ = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need_ = 2;
    } else if (b == 0xED) {
      need_ = 2, hi_ = 0x9F;
    } else if (b == 0xF0) {
      need_ = 3, lo_ = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need_ = 3;
    } else if (b == 0xF4) {
      need_ = 3, hi_ = 0x8F;
    } else {
      ok_ = false;
    }
  }
  return ok_;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t ascii = SkipASCII(s, i);
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i == s.size()) break;
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      // U+FFFD, one for each invalid byte and not one per broken sequence: a string ending in the
      // cut-off E2 82 gets two. As each takes three bytes, the result can outgrow the space
      // reserved.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Shared by Quote and EscapeUnprintable. With `quoted` false, quotes and backslashes stay bare, so
// that output cannot be reversed without ambiguity; with it true, Unquote gets the original bytes
// back.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      // An invalid byte is written as its own value, so it survives a round trip through Unquote,
      // which turns \x into one raw byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

// Accepts the double-quoted form that Quote writes and a backquoted raw form; single quotes are
// refused. Nullopt means malformed, while `""` gives an empty string.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  char q = s.front();
  if (s.back() != q) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    // In the raw form a backslash is an ordinary character, so an inner backquote cannot be
    // escaped and is an error. Carriage returns are dropped.
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the very end of the body has in fact escaped the closing quote, so the
    // literal is unterminated.
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    // From here i is past the escape letter; the numeric cases below count their digits from it.
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + len > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < len; ++k) {
          int h = HexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += len;
        if (e == 'x') {
          // At most 0xFF, and appended as one raw byte, not encoded as a code point.
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Octal takes exactly three digits, the first already in e: \101 goes 1, 8, 65, 'A'. Three
        // digits can reach 511, hence the check against 255 below.
        if (i + 2 > body.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, corrected to -1 and 999999999, that is
  // 23:59:59.999999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before trailing zeros are cut, so leading zeros keep their place:
    // 50,000,000 ns gives "050000000" and then ".05".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::optional<std::chrono::system_clock::time_point> RFC3339Time::TimePoint() const {
  using Clock = std::chrono::system_clock;
  // The total below is a count of nanoseconds used directly as clock ticks, which holds only while
  // the clock ticks in nanoseconds.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  // Exactly, in a wider integer: the clock's first and last seconds are
  // partial ones.
  __int128 total =
      static_cast<__int128>(seconds.time_since_epoch().count()) * 1'000'000'000 + nanos;
  // The clock covers roughly the years 1677 to 2262, while the parsers accept any four-digit year;
  // a time outside that range gives nullopt here instead of overflowing.
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(static_cast<int64_t>(total)));
}

std::optional<RFC3339Time> ParseRFC3339Time(std::string_view s) {
  using namespace std::chrono;
  // `n` decimal digits at `pos`; -1 when they are not all there.
  auto digits = [&](size_t pos, size_t n) -> int {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t k = pos; k < pos + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  // Nineteen characters of date and time plus at least a one-letter zone. This also makes the
  // fixed separator positions and s[19] valid to read.
  if (s.size() < 20) return std::nullopt;
  int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  int h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as February 30. A leap second written as :60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  RFC3339Time t;
  size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The tenth digit is an error, not rounded away. For ".25" the loop adds 2 * 100,000,000 and
      // 5 * 10,000,000, giving 250,000,000 ns with fraction_digits 2.
      if (t.fraction_digits == 9) return std::nullopt;
      t.nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++t.fraction_digits;
      ++pos;
    }
    if (t.fraction_digits == 0) return std::nullopt;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    // The order of the tests matters: om >= 0 proves that the string reaches past pos + 3, so the
    // colon is read only when it is there.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    t.offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 has
  // offset 7200 and becomes 10:00:00 UTC.
  t.seconds = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(sec - t.offset_seconds);
  return t;
}

// Nullopt covers two cases that the caller cannot tell apart: malformed text, and a valid time
// beyond the range of the clock.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  if (!t) return std::nullopt;
  return t->TimePoint();
}

// Differs from ParseRFC3339Time in the separator, a space, and in the zone: it may be missing, and
// its minutes and seconds are optional. Without a zone the offset stays at its default and the
// time is taken as written. "infinity", years of more than four digits and a BC suffix give
// nullopt.
std::optional<RFC3339Time> ParsePostgresTimestamp(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](size_t pos, size_t n) -> int {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t k = pos; k < pos + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  if (s.size() < 19) return std::nullopt;
  int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  int h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  RFC3339Time t;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (t.fraction_digits == 9) return std::nullopt;
      t.nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++t.fraction_digits;
      ++pos;
    }
    if (t.fraction_digits == 0) return std::nullopt;
  }
  if (pos < s.size()) {
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(pos + 1, 2);
    if (oh < 0 || oh > 23) return std::nullopt;
    int om = 0, os = 0;
    pos += 3;
    // Each further part is read only if text is left, so +02, +05:30 and +05:30:15 all pass;
    // +05:30 gives 5 * 3600 + 30 * 60 = 19800 seconds.
    if (pos < s.size()) {
      om = digits(pos + 1, 2);
      if (s[pos] != ':' || om < 0 || om > 59) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size()) {
      os = digits(pos + 1, 2);
      if (s[pos] != ':' || os < 0 || os > 59) return std::nullopt;
      pos += 3;
    }
    if (pos != s.size()) return std::nullopt;
    t.offset_seconds = sign * (oh * 3600 + om * 60 + os);
  }
  t.seconds = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(sec - t.offset_seconds);
  return t;
}

std::string NewUUID() {
  uuid_t id;
  // OpenSSL's per-thread generator, seeded by the system: libuuid's own
  // reseeds its fallback generator and asks the kernel on every call, and
  // every message the agent sends carries a new id.
  if (RAND_bytes(id, sizeof id) == 1) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } else {
    // Sets the version and variant bits itself, so they need no patching in this branch.
    uuid_generate_random(id);
  }
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of indexing kAlphabet. '=' also gives -1, which is how DecodeBase64 refuses padding
// in a wrong place.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four groups of six bits. Without the unsigned
    // casts a negative char would set the bits above its own.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, with zeros in place of the missing ones. For "A", v is 0x410000,
  // whose first two groups are both 16, giving "QQ==".
  if (i < data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Spaces, tabs and line breaks may stand anywhere, but padding is required: the rest must be a
// multiple of four characters. Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only in the last group. Elsewhere a '=' reaches Sextet and fails, as does the
    // second character of "A===", where pad is at most 2.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int s = Sextet(clean[i + k]);
      if (s < 0) return std::nullopt;
      v |= static_cast<uint32_t>(s) << (18 - 6 * k);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

namespace {

char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Empty fields vanish, so ",a,,b," gives "a" and "b", and an empty string gives no fields.
std::vector<std::string> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0; start < s.size();) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Only A to Z are folded; bytes of non-ASCII letters must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

// Escapes everything but the unreserved characters, so ':', '@' and '/' in a name or password
// cannot be taken for URL separators. Works on bytes: a space gives %20, and a two-byte UTF-8
// letter gives two escapes.
std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A colon marks the host as an IPv6 address, which a URL needs in brackets with its colons kept;
// the parts between them are escaped, so "fe80::1%eth0" gives "[fe80::1%25eth0]". The host must
// come bare: brackets would be escaped, and a port would be taken for part of the address.
std::string EscapeURLHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return EscapeUserInfo(host);
  std::string out = "[";
  size_t start = 0;
  while (true) {
    size_t colon = host.find(':', start);
    // When no colon is left, colon is npos and the count is huge; substr cuts it at the end of the
    // host.
    out += EscapeUserInfo(host.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    out += ':';
    start = colon + 1;
  }
  return out + "]";
}

// Returns a view into `s`, valid only as long as the text behind it. `chars` is a set of
// characters, not a prefix or suffix.
std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

}  // namespace sentrel
