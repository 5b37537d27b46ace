/*
 * Keeps versions and subscribers in two maps under one mutex, so a version can be stored for an
 * object nobody subscribes to and read later through LatestVersion.
 */
#include "link/dispatcher/synced_versions.h"

namespace sentrel::link::dispatcher {

void SyncedResourceVersionStore::AddSubscriber(SyncNotifier notify, const ObjectRef& object) {
  std::lock_guard lock(mu_);
  // An existing entry keeps its old callback and names; replacing them takes RemoveSubscriber
  // first.
  resources_.try_emplace(object.uid, Notifier{object.namespace_, object.name, std::move(notify)});
}

void SyncedResourceVersionStore::RemoveSubscriber(const ObjectRef& object) {
  std::lock_guard lock(mu_);
  versions_.erase(object.uid);
  resources_.erase(object.uid);
}

void SyncedResourceVersionStore::RemoveVersion(const ObjectRef& object) {
  std::lock_guard lock(mu_);
  versions_.erase(object.uid);
}

void SyncedResourceVersionStore::SyncVersion(const std::string& uid, const std::string& version) {
  // Copied under the lock so the entry can be erased while the callback runs. A wake-up may
  // therefore still arrive just after RemoveSubscriber or Clear returns.
  Notifier notifier;
  {
    std::lock_guard lock(mu_);
    versions_[uid] = version;
    auto it = resources_.find(uid);
    if (it == resources_.end()) return;
    notifier = it->second;
  }
  // Outside the lock: the receiver may read the store when woken.
  if (notifier.notify) notifier.notify(notifier.namespace_, notifier.name);
}

std::string SyncedResourceVersionStore::LatestVersion(const ObjectRef& object) const {
  std::lock_guard lock(mu_);
  auto it = versions_.find(object.uid);
  return it == versions_.end() ? "" : it->second;
}

void SyncedResourceVersionStore::Clear() {
  std::lock_guard lock(mu_);
  resources_.clear();
  versions_.clear();
}

}  // namespace sentrel::link::dispatcher
