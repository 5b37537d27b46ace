/*
 * Answers questions about a cluster wrapper and its Postgres resources from their decoded fields,
 * keeping no state of its own. The resource checks turn the architecture text into a role, and the
 * instance count splits MVK groups further. The wrapper methods walk the resource map in key order
 * and fold it into one value. Retention texts go through one parser, which cuts off the unit,
 * reads the count and multiplies the two.
 */
#include "apis/agent/cluster_wrapper.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace sentrel::apis::agent {

namespace {

bool IsMVKArchitecture(std::string_view a) {
  return a == kArchitectureMVK || a == kArchitectureOXU;
}

// Parses the count of a retention text: decimal digits with an optional
// sign, the whole text.
int64_t ParseRetentionCount(std::string_view text) {
  // The sign is taken off by hand because from_chars rejects a leading plus and, for an unsigned
  // target, a minus too.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches a bare sign and a second one, as in "+-5", before the conversion, which can then fail
  // only on size.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw Error(fmt::format("parsing \"{}\": invalid syntax", text));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
    throw Error(fmt::format("parsing \"{}\": value out of range", text));
  // 2^63 has no positive int64_t form, so the minimum is returned directly instead of by negation.
  if (negative)
    return magnitude == limit ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::string GucSubType(std::string_view architecture) {
  if (architecture == kArchitectureOXU) return "OXU";
  if (architecture == kArchitectureMVK) return "MVK";
  if (architecture == kArchitectureAnalytics) return "analytics";
  return "";
}

// Any other text, including "psr" and an unknown one, gets the small size.
std::string DefaultPrimaryStorageSize(std::string_view architecture) {
  return architecture == kArchitectureOXU || architecture == kArchitectureMVK ||
                 architecture == kArchitectureAnalytics
             ? "10Gi"
             : "1Gi";
}

std::string DefaultWalStorageSize(std::string_view architecture) {
  return DefaultPrimaryStorageSize(architecture);
}

std::string_view RestoreRequest::RestoreType() const {
  if (!postgres_backup_id.empty()) return kRestoreTypeTargeted;
  if (!point_in_time.empty()) return kRestoreTypePITR;
  return kRestoreTypeFull;
}

std::string PGResource::RestoreSourceWrapperID() const {
  if (!restore_request) return "";
  return SourceWrapperIDFromClusterID(restore_request->source_cluster_id, architecture);
}

bool PGResource::IsMVKGroup() const { return IsMVKArchitecture(architecture); }
// Zero instances mark a witness only within an MVK group; a "psr" resource with zero is neither a
// witness nor a data group.
bool PGResource::IsWitnessGroup() const { return IsMVKGroup() && instances == 0; }
bool PGResource::IsDataGroup() const { return IsMVKGroup() && instances != 0; }
bool PGResource::IsTQS() const {
  return architecture == kArchitecturePSR || architecture == kArchitectureAnalytics;
}
bool PGResource::TDEEnabled() const { return tde.has_value() && tde->enabled; }

// Lets the parser's Error out on a malformed text, whereas MaxBackupRetention swallows it.
Duration PGResource::RetentionPolicyDuration() const {
  if (backup_retention_period.empty()) return Duration::zero();
  return ParseRetentionPolicy(backup_retention_period);
}

std::string ClusterWrapper::Architecture() const {
  std::string kept;
  for (const auto& [id, resource] : spec.pg_resources) {
    if (!resource) continue;
    if (kept.empty()) {
      kept = resource->architecture;
    } else if (resource->architecture != kept) {
      return std::string(kArchitectureUnknown);
    }
  }
  return kept;
}

std::string ClusterWrapper::LastestPGResourceID() const {
  std::string latest = status.last_pg_resource_id;
  // Only the keys are compared, so an entry with a null value takes part too.
  for (const auto& [id, resource] : spec.pg_resources)
    if (id > latest) latest = id;
  return latest;
}

std::string ClusterWrapper::PrimaryResourceID() const { return spec.primary_resource.value_or(""); }

std::string ClusterWrapper::PreviousPrimaryID() const { return spec.previous_primary.value_or(""); }

Duration ClusterWrapper::MaxBackupRetention() const {
  Duration longest = Duration::zero();
  for (const auto& [id, resource] : spec.pg_resources) {
    if (!resource || resource->backup_retention_period.empty()) continue;
    // The try sits inside the loop so that one bad text does not hide the rest: "7d", "x" and "2w"
    // give 14 days.
    try {
      Duration d = ParseRetentionPolicy(resource->backup_retention_period);
      if (d > longest) longest = d;
    } catch (const Error&) {
      // A retention the server wrote wrongly counts as none.
    }
  }
  return longest;
}

std::string SourceWrapperIDFromClusterID(std::string_view source_cluster_id,
                                         std::string_view architecture) {
  if (source_cluster_id.empty()) return "";
  if (architecture == kArchitectureAnalytics) return std::string(source_cluster_id);
  const size_t last = source_cluster_id.rfind('-');
  const size_t first = source_cluster_id.find('-');
  // More than two parts: at least two separators.
  if (last == std::string_view::npos || first == last) return std::string(source_cluster_id);
  // "p-abc-1" has separators at 1 and 5 and becomes "p-abc"; "p-abc" has just one and was returned
  // unchanged above.
  return std::string(source_cluster_id.substr(0, last));
}

Duration ParseRetentionPolicy(std::string_view text) {
  // Leaves at least one character for the count once the unit is cut off.
  if (text.size() < 2) throw Error("invalid retention policy format");
  const char unit = text.back();
  int64_t days_per_unit = 0;
  switch (unit) {
    case 'd':
      days_per_unit = 1;
      break;
    case 'w':
      days_per_unit = 7;
      break;
    case 'm':
      days_per_unit = 30;
      break;
    default:
      throw Error(fmt::format("unsupported time unit: {}", unit));
  }
  const int64_t count = ParseRetentionCount(text.substr(0, text.size() - 1));
  constexpr int64_t kDay = std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count();
  int64_t nanos = 0;
  // A count that fits int64_t can still overflow here, so the product is checked. "2w" gives 2 * 7
  // * kDay, which is 14 days.
  if (__builtin_mul_overflow(count, days_per_unit * kDay, &nanos))
    throw Error("retention period out of range");
  return Duration(nanos);
}

}  // namespace sentrel::apis::agent
