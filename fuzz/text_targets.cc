// Fuzz targets of base's text formats: durations and RFC 3339 time stamps.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"

namespace sentrel::fuzz {
namespace {

// The first eight bytes of the input as a number (zero-padded).
int64_t LeadingInt64(const uint8_t* data, size_t size) {
  uint64_t bits = 0;
  if (size > 0) std::memcpy(&bits, data, std::min(size, sizeof bits));
  return static_cast<int64_t>(bits);
}

void CheckDurationText(Duration d) {
  std::string text = FormatDuration(d);
  Duration again{};
  try {
    again = ParseDuration(text);
  } catch (const Error&) {
    std::fprintf(stderr, "%s does not parse\n", text.c_str());
    SENTREL_FUZZ_CHECK(false, "a formatted duration parses");
  }
  SENTREL_FUZZ_CHECK(again == d, "a formatted duration parses to itself");
}

void CheckTimeText(std::chrono::system_clock::time_point t) {
  std::string text = FormatRFC3339Nano(t);
  auto again = ParseRFC3339(text);
  if (!again) std::fprintf(stderr, "%s does not parse\n", text.c_str());
  SENTREL_FUZZ_CHECK(again.has_value(), "a formatted time parses");
  SENTREL_FUZZ_CHECK(*again == t, "a formatted time parses to itself");
}

}  // namespace

int FuzzDuration(const uint8_t* data, size_t size) {
  CheckDurationText(Duration(LeadingInt64(data, size)));
  Duration d{};
  try {
    d = ParseDuration(AsText(data, size));
  } catch (const DurationParseError&) {
    return 0;
  }
  CheckDurationText(d);
  return 0;
}

int FuzzRfc3339(const uint8_t* data, size_t size) {
  CheckTimeText(std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(LeadingInt64(data, size))));
  std::string_view text = AsText(data, size);
  std::optional<RFC3339Time> t = ParseRFC3339Time(text);
  std::optional<std::chrono::system_clock::time_point> point = ParseRFC3339(text);
  if (!t) return 0;
  SENTREL_FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000, "the fraction is below a second");
  SENTREL_FUZZ_CHECK(t->fraction_digits >= 0 && t->fraction_digits <= 9,
                     "the fraction has at most nine digits");
  SENTREL_FUZZ_CHECK(t->offset_seconds > -86400 && t->offset_seconds < 86400,
                     "the offset is below a day");
  if (point) CheckTimeText(*point);
  return 0;
}

}  // namespace sentrel::fuzz
