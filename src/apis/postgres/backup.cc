/*
 * Computes on Backup records: phase changes, the volume-snapshot settings in force for a backup,
 * and which backup of a list may run. The status setters write phase texts that IsDone and
 * IsInProgress later classify, and the admission rule of BackupList rests on those two predicates.
 * Settings are resolved in layers, with the backup's own spec put over the cluster's
 * configuration.
 */
#include "apis/postgres/backup.h"

#include <algorithm>
#include <limits>

#include "apis/postgres/cluster.h"
#include "apis/postgres/register.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;

SENTREL_DEFINE_KIND_CODEC(Backup)
SENTREL_DEFINE_KIND_CODEC(BackupList)

namespace {

// A signed decimal integer within 64 bits: an optional sign, then digits only.
std::optional<int64_t> ParseMinutes(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    i = 1;
  }
  // Catches both empty text and a lone sign, so an absent annotation, which Value returns as
  // empty, counts as no number.
  if (i == t.size()) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Accumulates below zero because int64_t reaches one further down than up;
  // "-9223372036854775808" is read without overflow.
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int d = t[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. The division truncates toward
    // zero: for d = 8 the limit is -922337203685477580, which passes and yields kMin exactly; for
    // d = 9 it is -922337203685477579, so the same v is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The positive counterpart of kMin does not fit in 64 bits, so negating it would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// The view points into the map's own string and lasts only as long as that entry. A missing key
// and an empty value look the same to the caller.
std::string_view Value(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

bool IsManagedByInstance(std::string_view method) {
  return method == kBackupMethodPlugin || method == kBackupMethodObjectStore;
}

bool IsManagedByOperator(std::string_view method) { return method == kBackupMethodVolumeSnapshot; }

bool IsEmpty(const std::optional<BackupPluginConfiguration>& configuration) {
  return !configuration || configuration->name.empty();
}

void BackupSnapshotStatus::SetSnapshotElements(const std::vector<meta::ObjectMeta>& snapshots) {
  std::vector<BackupSnapshotElementStatus> out;
  out.reserve(snapshots.size());
  const std::string role_key = OperatorKey(kPvcRoleAnnotationName);
  const std::string tablespace_key = OperatorKey(kTablespaceNameLabelName);
  for (const auto& s : snapshots) {
    out.push_back({s.name, std::string(Value(s.annotations, role_key)),
                   std::string(Value(s.labels, tablespace_key))});
  }
  elements = std::move(out);
}

void BackupStatus::SetAsPending() { phase = kBackupPhasePending; }

void BackupStatus::SetAsStarted(std::string pod_name, std::string container_id,
                                std::string session_id, std::string backup_method,
                                SystemClock::time_point now) {
  phase = kBackupPhaseStarted;
  instance_id = InstanceID{std::move(pod_name), std::move(container_id), std::move(session_id)};
  method = std::move(backup_method);
  // Stamps the start of reconciliation; `started_at` is a separate field that none of these
  // setters touches.
  reconciliation_started_at = meta::Time(now);
}

void BackupStatus::SetAsFinalizing() {
  phase = kBackupPhaseFinalizing;
  // Drops the text of an earlier failure, which would otherwise stay beside the new phase.
  error.clear();
}

void BackupStatus::SetAsCompleted(SystemClock::time_point now) {
  phase = kBackupPhaseCompleted;
  error.clear();
  reconciliation_terminated_at = meta::Time(now);
}

void BackupStatus::SetAsFailed(std::string_view failure, SystemClock::time_point now) {
  phase = kBackupPhaseFailed;
  error = std::string(failure);
  reconciliation_terminated_at = meta::Time(now);
}

bool BackupStatus::IsDone() const {
  return phase == kBackupPhaseCompleted || phase == kBackupPhaseFailed;
}

bool BackupStatus::IsInProgress() const {
  return phase == kBackupPhasePending || phase == kBackupPhaseStarted ||
         phase == kBackupPhaseRunning;
}

Duration Backup::GetVolumeSnapshotDeadline() const {
  std::string_view value =
      Value(metadata.annotations, OperatorKey(kVolumeSnapshotDeadlineAnnotationName));
  if (std::optional<int64_t> minutes = ParseMinutes(value)) {
    // Beyond the range of a duration the value cannot be meant.
    constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000;
    // The bound comes to 153,722,867 minutes. A larger count falls through to the default just
    // like unreadable text, while a negative count within the bound is returned negative.
    if (*minutes <= kMaxMinutes && *minutes >= -kMaxMinutes) return std::chrono::minutes(*minutes);
  }
  return kDefaultVolumeSnapshotDeadline;
}

bool Backup::GetOnlineOrDefault(const Cluster& cluster) const {
  if (spec.method != kBackupMethodVolumeSnapshot) return true;
  if (spec.online) return *spec.online;
  const auto& backup = cluster.spec.backup;
  if (!backup || !backup->volume_snapshot) return true;
  // `spec.online` is unset by now, so the merge hands back the cluster's own `online`.
  return GetVolumeSnapshotConfiguration(*backup->volume_snapshot).online.value_or(true);
}

VolumeSnapshotConfiguration Backup::GetVolumeSnapshotConfiguration(
    VolumeSnapshotConfiguration cluster_configuration) const {
  // The parameter is a copy, so the overlay leaves the caller's cluster record as it was.
  if (spec.online) cluster_configuration.online = spec.online;
  if (spec.online_configuration)
    cluster_configuration.online_configuration = *spec.online_configuration;
  return cluster_configuration;
}

void Backup::EnsureGVKIsPresent() {
  type_meta.api_version = SchemeGroupVersion().String();
  type_meta.kind = "Backup";
}

bool IsCompletedVolumeSnapshot(const Backup* backup) {
  return backup != nullptr && backup->spec.method == kBackupMethodVolumeSnapshot &&
         backup->status.phase == kBackupPhaseCompleted;
}

std::vector<std::string> BackupList::GetPendingBackupNames() const {
  std::vector<std::string> names;
  if (!items) return names;
  // The phase "pending" counts as in progress, so this collects others, such as a backup whose
  // phase is still empty.
  for (const auto& b : *items)
    if (!b.status.IsDone() && !b.status.IsInProgress()) names.push_back(b.metadata.name);
  return names;
}

bool BackupList::CanExecuteBackup(std::string_view name) {
  // Sorting first makes the answer independent of the order in which the items arrived. With "a"
  // and "b" both lacking a phase, only "a" may start; once "b" is in progress, only "b" gets true.
  SortByName();
  if (items) {
    for (const auto& b : *items)
      if (b.status.IsInProgress()) return b.metadata.name == name;
  }
  std::vector<std::string> pending = GetPendingBackupNames();
  // With nothing in progress or pending, any name is admitted, even one that is not in the list.
  return pending.empty() || pending.front() == name;
}

void BackupList::SortByName() {
  if (!items) return;
  std::sort(items->begin(), items->end(),
            [](const Backup& a, const Backup& b) { return a.metadata.name < b.metadata.name; });
}

void BackupList::SortByReverseCreationTime() {
  if (!items) return;
  // std::sort is not stable, so backups with equal creation times may come out in either order.
  std::sort(items->begin(), items->end(), [](const Backup& a, const Backup& b) {
    return a.metadata.creation_timestamp > b.metadata.creation_timestamp;
  });
}

}  // namespace sentrel::apis::postgres
