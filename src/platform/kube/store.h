// The indexed object store behind one informer.
//
// Objects are kept by key (namespace and name) as immutable snapshots, and
// indexed by named index functions: the namespace index ("namespace") is
// always there, field indexes are added by name, also while objects are held
// (the new index is built over them at once). An index function returns the
// values an object is indexed under (none, one or several); it must not
// throw (one that does indexes the object under nothing).
//
// Only the informer changes the store; anyone may read it. Reads return
// snapshots that stay valid after the store has moved on; lists come in key
// order.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/kube/object.h"

namespace sentrel::platform::kube {

using IndexFunc = std::function<std::vector<std::string>(const json::Json&)>;

inline constexpr std::string_view kNamespaceIndex = "namespace";

// A lookup by an index the store does not have, or a second index of one
// name.
class IndexError : public Error {
 public:
  using Error::Error;
};

class Store {
 public:
  // One change of a Replace: an added object has no old version, a removed
  // one no new version.
  struct Change {
    ObjectPtr old_object;
    ObjectPtr new_object;
  };

  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Throws IndexError when an index of that name exists.
  void AddIndex(std::string name, IndexFunc index);
  bool HasIndex(std::string_view name) const;

  // Stores `object` under its key; returns the version it replaced, or null.
  ObjectPtr Upsert(ObjectPtr object);
  // Removes the object; returns it, or null when there was none.
  ObjectPtr Remove(const ObjectKey& key);
  // Makes `objects` the whole content. Returns the changes in key order:
  // objects added, objects whose resource version changed, objects removed.
  // Objects whose resource version did not change are kept as they were.
  std::vector<Change> Replace(std::vector<ObjectPtr> objects);

  ObjectPtr Get(const ObjectKey& key) const;
  std::vector<ObjectPtr> List() const;
  // The objects indexed under `value`; throws IndexError for an unknown
  // index.
  std::vector<ObjectPtr> ByIndex(std::string_view index, std::string_view value) const;
  size_t Size() const;

 private:
  struct KeyPtrLess {
    bool operator()(const ObjectKey* a, const ObjectKey* b) const { return *a < *b; }
  };
  // Members point at the keys of `objects_`, whose nodes never move.
  using Members = std::set<const ObjectKey*, KeyPtrLess>;
  struct Index {
    IndexFunc function;
    std::unordered_map<std::string, Members> values;
  };

  static std::vector<std::string> ValuesOf(const Index& index, const json::Json& object);
  // mu_ held exclusively.
  void IndexObject(const ObjectKey* key, const json::Json& object);
  void UnindexObject(const ObjectKey* key, const json::Json& object);

  mutable std::shared_mutex mu_;  // guards the members below
  std::map<ObjectKey, ObjectPtr> objects_;
  std::map<std::string, Index, std::less<>> indexes_;
};

}  // namespace sentrel::platform::kube
