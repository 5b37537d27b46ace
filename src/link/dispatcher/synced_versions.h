// The resource versions of streamed objects that the server reported as
// stored, keyed by object UID, with one wake-up per subscribed object for
// the controller that streams it.
//
// Thread-safety: every operation may be called from any thread; a wake-up
// is offered without waiting and dropped when its receiver is busy.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sentrel::link::dispatcher {

struct ObjectRef {
  std::string uid;
  std::string namespace_;
  std::string name;
};

// Offers a wake-up for the object named by namespace and name; must not
// block (a full receiver drops it).
using SyncNotifier = std::function<void(const std::string& namespace_, const std::string& name)>;

class SyncedResourceVersionStore {
 public:
  // Registers `notify` for the object unless one is registered already.
  void AddSubscriber(SyncNotifier notify, const ObjectRef& object);
  // Forgets the object's version and its subscriber.
  void RemoveSubscriber(const ObjectRef& object);
  // Forgets the object's version only.
  void RemoveVersion(const ObjectRef& object);
  // Stores the version and wakes the object's subscriber, if any.
  void SyncVersion(const std::string& uid, const std::string& version);
  // The stored version, or "" when there is none.
  std::string LatestVersion(const ObjectRef& object) const;
  // Forgets all subscribers, then all versions.
  void Clear();

 private:
  struct Notifier {
    std::string namespace_;
    std::string name;
    SyncNotifier notify;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::string> versions_;
  std::map<std::string, Notifier> resources_;
};

}  // namespace sentrel::link::dispatcher
