// The small operations of the backup wrapper, location and remote query
// kinds.
#include "apis/agent/backup_wrapper.h"
#include "apis/agent/location.h"
#include "apis/agent/register.h"
#include "apis/agent/remote_query.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

// One empty field is enough to make the whole record count as nil.
bool IsNil(const SCCInformation* information) {
  return information == nullptr || information->mcs.empty() || information->uid_range.empty() ||
         information->supplemental_groups.empty();
}

void LocationStatus::SetStatusConditions(const std::vector<meta::Condition>& given,
                                         const Clock& clock) {
  // Applied in the given order, so of two conditions with one type the later wins.
  for (const meta::Condition& c : given) meta::SetStatusCondition(conditions, c, clock);
}

bool Location::IsPrimary(std::string_view location_id) const {
  // The scope is compared with case: "Managed" does not match.
  return status.location_id == location_id && status.scope == kLocationScopeManaged;
}

// A null location or an unset stream section counts as not disabled.
bool RemoteResourceStreamingDisabled(const Location* location) {
  return location != nullptr && location->spec.stream.has_value() &&
         location->spec.stream->remote_resources.disabled;
}

Duration RemoteQuery::RetentionPeriod() const {
  // Only a missing annotation gives the default; one that is present but empty is parsed, and that
  // throws.
  auto it = metadata.annotations.find(AgentKey("retention-period"));
  if (it == metadata.annotations.end()) return kDefaultRemoteQueryRetention;
  return ParseDuration(it->second);
}

}  // namespace sentrel::apis::agent
