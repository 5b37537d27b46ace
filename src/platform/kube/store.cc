/*
 * Keeps objects in a key-ordered map together with indexes that hold pointers to that map's keys.
 * Every change runs under the exclusive lock and follows one order: take the old object out of the
 * indexes, change the map, then index the new object. Readers take the shared lock and copy out
 * shared pointers, so a result stays usable after later changes.
 */
#include "platform/kube/store.h"

#include <fmt/format.h>

#include <mutex>

#include "base/text.h"

namespace sentrel::platform::kube {

Store::Store() {
  // The namespace index is an ordinary entry, kept up by the same code as added ones; its name is
  // therefore taken for `AddIndex`.
  indexes_.emplace(
      std::string(kNamespaceIndex),
      Index{[](const json::Json& object) { return std::vector<std::string>{NamespaceOf(object)}; },
            {}});
}

std::vector<std::string> Store::ValuesOf(const Index& index, const json::Json& object) {
  try {
    return index.function(object);
  } catch (...) {
    return {};
  }
}

void Store::IndexObject(const ObjectKey* key, const json::Json& object) {
  for (auto& [name, index] : indexes_) {
    // `key` must be the address of a key inside `objects_`, not of a caller's copy, because the
    // index keeps the pointer. A value returned twice is harmless, since the members form a set.
    for (std::string& value : ValuesOf(index, object)) index.values[std::move(value)].insert(key);
  }
}

// Finds the entries by running the index functions again on the old object. They must therefore
// return the same values for the same object each time; otherwise a pointer to an erased key would
// stay behind. Call this before the map node is erased, as the set compares keys through the
// pointers.
void Store::UnindexObject(const ObjectKey* key, const json::Json& object) {
  for (auto& [name, index] : indexes_) {
    for (const std::string& value : ValuesOf(index, object)) {
      auto it = index.values.find(value);
      // Reached when a function returned one value twice and the first pass already removed the
      // emptied entry.
      if (it == index.values.end()) continue;
      it->second.erase(key);
      if (it->second.empty()) index.values.erase(it);
    }
  }
}

void Store::AddIndex(std::string name, IndexFunc function) {
  std::unique_lock lock(mu_);
  if (indexes_.count(name) != 0) {
    throw IndexError(fmt::format("index {} already exists", Quote(name)));
  }
  Index& index = indexes_.emplace(std::move(name), Index{std::move(function), {}}).first->second;
  // Runs the new function over all held objects under the exclusive lock, so an index function
  // must not call back into the store.
  for (const auto& [key, object] : objects_) {
    for (std::string& value : ValuesOf(index, *object)) index.values[std::move(value)].insert(&key);
  }
}

bool Store::HasIndex(std::string_view name) const {
  std::shared_lock lock(mu_);
  return indexes_.find(name) != indexes_.end();
}

ObjectPtr Store::Upsert(ObjectPtr object) {
  ObjectKey key = KeyOf(*object);
  std::unique_lock lock(mu_);
  // A new key starts with a null pointer that is filled below under the same lock, so no reader
  // sees it.
  auto [it, inserted] = objects_.try_emplace(std::move(key));
  ObjectPtr old;
  if (!inserted) {
    UnindexObject(&it->first, *it->second);
    old = std::move(it->second);
  }
  it->second = std::move(object);
  IndexObject(&it->first, *it->second);
  return old;
}

ObjectPtr Store::Remove(const ObjectKey& key) {
  std::unique_lock lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return nullptr;
  UnindexObject(&it->first, *it->second);
  ObjectPtr old = std::move(it->second);
  objects_.erase(it);
  return old;
}

std::vector<Store::Change> Store::Replace(std::vector<ObjectPtr> objects) {
  std::map<ObjectKey, ObjectPtr> incoming;
  for (ObjectPtr& object : objects) {
    ObjectKey key = KeyOf(*object);
    // When a key occurs more than once in `objects`, the last one wins.
    incoming[std::move(key)] = std::move(object);
  }
  std::vector<Change> changes;
  std::unique_lock lock(mu_);
  // Walk both key-ordered maps side by side.
  auto old_it = objects_.begin();
  auto new_it = incoming.begin();
  while (old_it != objects_.end() || new_it != incoming.end()) {
    // The old key is smaller than every remaining incoming key, so the object is gone from the new
    // content.
    if (new_it == incoming.end() || (old_it != objects_.end() && old_it->first < new_it->first)) {
      UnindexObject(&old_it->first, *old_it->second);
      changes.push_back({std::move(old_it->second), nullptr});
      old_it = objects_.erase(old_it);
    } else if (old_it == objects_.end() || new_it->first < old_it->first) {
      // The new node goes in just before `old_it`, which stays valid and is compared with the next
      // incoming object.
      auto inserted = objects_.emplace_hint(old_it, new_it->first, std::move(new_it->second));
      IndexObject(&inserted->first, *inserted->second);
      changes.push_back({nullptr, inserted->second});
      ++new_it;
    } else {
      // With equal versions neither the map nor the indexes are touched, and holders of the old
      // snapshot still share it with the store.
      if (ResourceVersionOf(*old_it->second) != ResourceVersionOf(*new_it->second)) {
        UnindexObject(&old_it->first, *old_it->second);
        ObjectPtr old = std::move(old_it->second);
        old_it->second = std::move(new_it->second);
        IndexObject(&old_it->first, *old_it->second);
        changes.push_back({std::move(old), old_it->second});
      }
      ++old_it;
      ++new_it;
    }
  }
  return changes;
}

ObjectPtr Store::Get(const ObjectKey& key) const {
  std::shared_lock lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(objects_.size());
  for (const auto& [key, object] : objects_) out.push_back(object);
  return out;
}

std::vector<ObjectPtr> Store::ByIndex(std::string_view index, std::string_view value) const {
  std::shared_lock lock(mu_);
  auto i = indexes_.find(index);
  if (i == indexes_.end()) {
    throw IndexError(fmt::format("index with name {} does not exist", Quote(index)));
  }
  std::vector<ObjectPtr> out;
  auto members = i->second.values.find(std::string(value));
  // An unknown value gives an empty list, while an unknown index throws.
  if (members == i->second.values.end()) return out;
  out.reserve(members->second.size());
  // Members are ordered by the keys they point to, so the result comes in key order. The lookup
  // cannot miss as long as objects leave the indexes before the map.
  for (const ObjectKey* key : members->second) out.push_back(objects_.at(*key));
  return out;
}

size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return objects_.size();
}

}  // namespace sentrel::platform::kube
