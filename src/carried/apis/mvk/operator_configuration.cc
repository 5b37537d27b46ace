/*
 * Turns configuration texts into typed values. NewData reads a map into RawData, and ToData parses
 * the numbers and the namespace list from it. A number that cannot be used does not stop the
 * process: its default takes its place and the reason is added to parse_errors, so callers who
 * care must look there. Current holds one shared result for the process, and the versions
 * namespace serves the build details in the same way.
 */
#include "carried/apis/mvk/operator_configuration.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "base/text.h"

namespace sentrel::apis::mvk::configuration {

namespace meta = platform::kube::meta;
namespace {

constexpr const char* kPostgresTimeoutField = "POSTGRES_TIMEOUT";
constexpr const char* kMaxConcurrentReconcilesField = "MAX_CONCURRENT_RECONCILES";

// A signed decimal integer: an optional sign, then digits only. On failure
// `problem` tells why, in the words of the integer parser.
bool ParseDecimal(std::string_view text, int64_t* out, std::string* problem) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  // Checking the characters first separates the two messages: once this has passed, from_chars can
  // fail only because the value does not fit in 64 bits. "+-5" fails here, since only one sign is
  // removed.
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    *problem = fmt::format("parsing {}: invalid syntax", Quote(text));
    return false;
  }
  // from_chars reads the sign itself; "+" it does not take.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    *problem = fmt::format("parsing {}: value out of range", Quote(text));
    return false;
  }
  *out = v;
  return true;
}

ParsedInt ParseOrDefault(std::string_view text, const char* field, int64_t fallback, int64_t lowest,
                         const char* below_lowest) {
  // An empty text counts as not set and gives the default without an error, unlike a malformed or
  // too low one.
  if (text.empty()) return {fallback, {}};
  int64_t v = 0;
  std::string problem;
  if (!ParseDecimal(text, &v, &problem))
    return {fallback, {meta::FieldValueInvalid(field, std::string(text), problem)}};
  if (v < lowest) return {fallback, {meta::FieldValueForbidden(field, below_lowest)}};
  return {v, {}};
}

// Seconds as a duration; beyond the duration's range it saturates rather
// than wrapping around into a negative or tiny time-out.
Duration SecondsToDuration(int64_t seconds) {
  // With a 64-bit count of nanoseconds the limit is 9223372036 seconds. Only the upper end needs a
  // guard because ParseOrDefault has already turned negative time-outs into the default.
  constexpr int64_t kMaxSeconds = std::numeric_limits<Duration::rep>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(seconds);
}

Data ToData(const RawData& raw) {
  ParsedInt timeout = PostgresTimeoutParseOrDefault(raw.postgres_timeout);
  ParsedInt reconciles = MaxConcurrentReconcilesParseOrDefault(raw.max_concurrent_reconciles);
  Data d;
  // Assigns only the base part, so the texts as given stay readable next to the values parsed from
  // them.
  static_cast<RawData&>(d) = raw;
  d.watched_namespaces = CleanNamespaceList(raw.watch_namespace);
  d.postgres_timeout = timeout.value;
  d.postgres_timeout_duration = SecondsToDuration(timeout.value);
  d.max_concurrent_reconciles = reconciles.value;
  d.parse_errors = std::move(timeout.errors);
  // Time-out errors come first, then those of the reconcile limit.
  for (auto& e : reconciles.errors) d.parse_errors.push_back(std::move(e));
  return d;
}

}  // namespace

ParsedInt PostgresTimeoutParseOrDefault(std::string_view text) {
  return ParseOrDefault(text, kPostgresTimeoutField, kDefaultPostgresTimeoutSeconds, 0,
                        "value must be positive");
}

ParsedInt MaxConcurrentReconcilesParseOrDefault(std::string_view text) {
  return ParseOrDefault(text, kMaxConcurrentReconcilesField, kDefaultMaxConcurrentReconciles, 1,
                        "value must be greater than 0");
}

std::vector<std::string> CleanNamespaceList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& part : postgres::configparser::SplitAndTrim(text))
    if (!part.empty()) out.push_back(std::move(part));
  return out;
}

Data NewData(const std::map<std::string, std::string>* data) {
  RawData raw;
  postgres::configparser::ReadConfigMap(raw, raw, data);
  return ToData(raw);
}

const Data& Current() {
  // Built on the first call, once even with several threads, and kept until the process ends;
  // later changes to the configuration are not picked up.
  static const Data current = NewData();
  return current;
}

}  // namespace sentrel::apis::mvk::configuration

namespace sentrel::apis::mvk::versions {
namespace {

// Fixed when the module is built.
constexpr const char* kBuildVersion = "2.0.0";
constexpr const char* kBuildCommit = "none";
constexpr const char* kBuildDate = "unknown";

}  // namespace

const BuildInfo& Current() {
  static const BuildInfo current{kBuildVersion, kBuildCommit, kBuildDate};
  return current;
}

}  // namespace sentrel::apis::mvk::versions
