/*
 * Converts between duration text and a signed nanosecond count. Parsing strips one sign, then adds
 * up number-and-unit pairs as an unsigned magnitude and applies the sign last; formatting takes
 * the magnitude, splits it into units and puts the minus back in front. Both directions share the
 * unit constants, which are in nanoseconds, and keep no state between calls. Parse failures throw
 * DurationParseError quoting the whole input.
 */
#include "base/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace sentrel {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

[[noreturn]] void Invalid(std::string_view text) {
  throw DurationParseError(fmt::format("time: invalid duration \"{}\"", text));
}

uint64_t UnitOf(std::string_view u, std::string_view text) {
  if (u == "ns") return kNanosecond;
  // The two byte strings are UTF-8 for the micro sign and the Greek letter mu, which look alike
  // but are different characters.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  if (u.empty())
    throw DurationParseError(fmt::format("time: missing unit in duration \"{}\"", text));
  throw DurationParseError(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", u, text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Duration ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) Invalid(text);

  // 2^63 is one more than the largest int64_t, because a negative duration may have that
  // magnitude.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) Invalid(text);
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Digits past the limit are still consumed; the flag, not the wrapped value, decides the
      // rejection below.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) Invalid(text);
    bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) {
        // Fraction digits that no longer fit in 64 bits are skipped without scaling, so a long
        // fraction loses precision instead of failing.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) Invalid(text);
    size_t unit_start = i;
    while (i < s.size() && !(IsDigit(s[i]) || s[i] == '.')) ++i;
    uint64_t unit = UnitOf(s.substr(unit_start, i - unit_start), text);
    if (whole > kMax / unit) Invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For ".5s", frac is 5 and scale is 10, so this adds 5 * (1000000000 / 10) = 500000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
    }
    if (v > kMax) Invalid(text);
    total += v;
    if (total > kMax) Invalid(text);
    s.remove_prefix(i);
  }
  if (!negative && total == kMax) Invalid(text);
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t without
  // signed overflow.
  int64_t signed_total = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(signed_total);
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed into `out`
// (from the back), like the canonical duration writer.
std::string FracText(uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end, and none is kept until a nonzero one appears: 1500000000 with
  // prec 9 gives ".5" and leaves 1 in rest.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating n as a signed value would overflow for the smallest int64_t.
  uint64_t u =
      negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    // Sub-second: one unit with a fraction.
    int prec = 0;
    const char* unit;
    if (u < kMicrosecond) {
      unit = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracText(u, prec, &rest);
    out = fmt::format("{}{}{}", rest, frac, unit);
  } else {
    uint64_t rest;
    std::string frac = FracText(u, 9, &rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = fmt::format("{}{}s", secs, frac);
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = fmt::format("{}m{}", mins, out);
      if (rest > 0) out = fmt::format("{}h{}", rest, out);
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace sentrel
