/*
 * Records which manager owns which field of an object and carries out server-side apply by those
 * records. Nothing is kept between calls: managedFields of the stored object is decoded into
 * managers with sets of paths, changed in memory and written back, so callers have to pass the
 * stored object with that field intact. Creates, updates and applies all end in the same writing
 * step, which drops what the final object no longer has. An apply looks for conflicts before it
 * merges anything, so a refused one leaves no partial result.
 */
#include "testing/fake_kube/field_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "platform/kube/meta/status_reason.h"
#include "testing/fake_kube/status.h"

namespace sentrel::testing::fake_kube {
namespace {

// Tells whether the walk in Leaves skips a path together with everything below it. Only paths of
// one or two parts can match: .kind and .metadata.uid do, .metadata.labels does not.
bool Untracked(const Path& path) {
  if (path.size() == 1) {
    return path[0] == "apiVersion" || path[0] == "kind";
  }
  if (path.size() == 2 && path[0] == "metadata") {
    static const std::set<std::string> kServer = {"name",
                                                  "namespace",
                                                  "uid",
                                                  "resourceVersion",
                                                  "generation",
                                                  "creationTimestamp",
                                                  "deletionTimestamp",
                                                  "deletionGracePeriodSeconds",
                                                  "managedFields",
                                                  "selfLink"};
    return kServer.count(path[1]) > 0;
  }
  return false;
}

void Leaves(const Json& value, Path& prefix, FieldSet& out) {
  if (value.is_object() && !value.empty()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      prefix.push_back(it.key());
      if (!Untracked(prefix)) Leaves(it.value(), prefix, out);
      prefix.pop_back();
    }
    return;
  }
  // An empty root object gets here with an empty path, which must not become an owned field.
  if (!prefix.empty()) out.insert(prefix);
}

// True when the paths are equal or one contains the other: .spec and .spec.replicas are related,
// .spec.a and .spec.b are not.
bool Related(const Path& a, const Path& b) {
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + n, b.begin());
}

// ".spec.replicas", as a real server prints a field path.
std::string PathText(const Path& path) {
  std::string s;
  for (const std::string& p : path) s += "." + p;
  return s;
}

// One entry of managedFields. The same name can occur several times, as applier, as updater and
// per subresource, and each entry owns its fields separately.
struct Manager {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::string time;
  std::string subresource;
  FieldSet fields;

  // How conflicts name the manager: "alpha" for an applier, "beta" using v1
  // for an updater, with the subresource when there is one.
  std::string Printed() const {
    std::string s = Quote(manager);
    if (!subresource.empty()) s += " with subresource " + Quote(subresource);
    if (operation == "Update") s += " using " + api_version;
    return s;
  }
};

// Reads the nested form back into paths. A "." key marks the node itself as owned beside its
// members: {"f:data":{".":{},"f:k":{}}} gives .data and .data.k. Keys without the "f:" prefix are
// not descended into.
void DecodeFields(const Json& tree, Path& prefix, FieldSet& out) {
  if (!tree.is_object()) return;
  bool leaf = tree.empty() || tree.contains(".");
  if (leaf && !prefix.empty()) out.insert(prefix);
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (!it.key().starts_with("f:")) continue;
    prefix.push_back(it.key().substr(2));
    DecodeFields(it.value(), prefix, out);
    prefix.pop_back();
  }
}

// Turns .data.a and .data.b into {"f:data":{"f:a":{},"f:b":{}}}. No "." is written, since
// StoreManagers has already removed paths that lead to non-empty objects.
Json EncodeFields(const FieldSet& fields) {
  Json tree = Json::object();
  for (const Path& path : fields) {
    Json* cur = &tree;
    for (const std::string& p : path) {
      Json& next = (*cur)["f:" + p];
      if (!next.is_object()) next = Json::object();
      cur = &next;
    }
  }
  return tree;
}

// Tolerates malformed input: a managedFields that is no list gives no managers, and an entry
// without fieldsV1 gets an empty set, which StoreManagers drops later.
std::vector<Manager> ParseManagers(const Json& object) {
  std::vector<Manager> out;
  Json list = MetaValue(object, "managedFields");
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    Manager m{Text(e, "manager"), Text(e, "operation"),   Text(e, "apiVersion"),
              Text(e, "time"),    Text(e, "subresource"), {}};
    Path prefix;
    if (e.contains("fieldsV1")) DecodeFields(e["fieldsV1"], prefix, m.fields);
    out.push_back(std::move(m));
  }
  return out;
}

// Has to run on the finished object, because it prunes ownership against what is there now.
void StoreManagers(Json& object, std::vector<Manager> managers) {
  Json list = Json::array();
  for (Manager& m : managers) {
    for (auto it = m.fields.begin(); it != m.fields.end();) {
      const Json* v = At(object, *it);
      // A path stops being a leaf when its value is gone or has become a non-empty object, as when
      // .spec.sel was owned as {} and now has members.
      bool leaf = v != nullptr && !(v->is_object() && !v->empty());
      it = leaf ? std::next(it) : m.fields.erase(it);
    }
    if (m.fields.empty()) continue;
    Json e = {{"manager", m.manager},        {"operation", m.operation},
              {"apiVersion", m.api_version}, {"time", m.time},
              {"fieldsType", "FieldsV1"},    {"fieldsV1", EncodeFields(m.fields)}};
    if (!m.subresource.empty()) e["subresource"] = m.subresource;
    list.push_back(std::move(e));
  }
  Json& meta = Meta(object);
  // Without owners the key is removed, not left as an empty list.
  if (list.empty()) {
    meta.erase("managedFields");
  } else {
    meta["managedFields"] = std::move(list);
  }
}

// Finds or appends an entry. Appending can move the vector's elements, so the reference is good
// only until the next one is added; a new entry has no version or time until the caller fills them
// in.
Manager& Entry(std::vector<Manager>& managers, const std::string& name, const std::string& op,
               const std::string& subresource) {
  for (Manager& m : managers) {
    if (m.manager == name && m.operation == op && m.subresource == subresource) return m;
  }
  managers.push_back(Manager{name, op, "", "", subresource, {}});
  return managers.back();
}

// Points into the caller's managers, which have to stay in place until the reply is built.
struct FieldConflict {
  const Manager* manager;
  Path path;
};

// The 409 a real server sends for apply conflicts: one cause per field, the
// message listing them by manager.
Reply ConflictReply(std::vector<FieldConflict> conflicts) {
  Json causes = Json::array();
  for (const FieldConflict& c : conflicts) {
    causes.push_back({{"reason", "FieldManagerConflict"},
                      {"message", "conflict with " + c.manager->Printed()},
                      {"field", PathText(c.path)}});
  }
  std::string message;
  if (conflicts.size() == 1) {
    message = fmt::format("Apply failed with 1 conflict: conflict with {}: {}",
                          conflicts[0].manager->Printed(), PathText(conflicts[0].path));
  } else {
    // Groups the lines by manager; the stable sort keeps each manager's paths in order. The causes
    // above were built earlier and keep the order of discovery.
    std::stable_sort(conflicts.begin(), conflicts.end(), [](const auto& a, const auto& b) {
      return std::tie(a.manager->manager, a.manager->operation) <
             std::tie(b.manager->manager, b.manager->operation);
    });
    std::vector<std::string> lines;
    const Manager* current = nullptr;
    for (const FieldConflict& c : conflicts) {
      if (c.manager != current) {
        current = c.manager;
        lines.push_back(fmt::format("conflicts with {}:", current->Printed()));
      }
      lines.push_back("- " + PathText(c.path));
    }
    message =
        fmt::format("Apply failed with {} conflicts: {}", conflicts.size(), fmt::join(lines, "\n"));
  }
  return Fail(409, message, platform::kube::meta::kReasonConflict, Json{{"causes", causes}});
}

}  // namespace

FieldSet LeavesOf(const Json& object) {
  FieldSet out;
  Path prefix;
  Leaves(object, prefix, out);
  return out;
}

// Discards any managedFields the client sent. An apply owns only the fields it named, an update
// every leaf of the object; without a manager name no ownership is recorded.
void TrackCreate(Json& object, const std::string& manager, const std::string& api_version,
                 const std::string& now, const FieldSet* applied) {
  Meta(object).erase("managedFields");
  if (manager.empty()) return;
  std::vector<Manager> managers;
  managers.push_back(applied != nullptr
                         ? Manager{manager, "Apply", api_version, now, "", *applied}
                         : Manager{manager, "Update", api_version, now, "", LeavesOf(object)});
  StoreManagers(object, std::move(managers));
}

// Starts from the managers of the old object, so managedFields in the written one are ignored.
// Removed fields are not counted as changed; StoreManagers takes them from their owners.
void TrackUpdate(const Json& old, Json& updated, const std::string& manager,
                 const std::string& subresource, const std::string& api_version,
                 const std::string& now) {
  std::vector<Manager> managers = ParseManagers(old);
  FieldSet changed;
  for (const Path& p : LeavesOf(updated)) {
    const Json* before = At(old, p);
    if (before == nullptr || *before != *At(updated, p)) changed.insert(p);
  }
  if (!changed.empty() && !manager.empty()) {
    for (Manager& m : managers) {
      for (auto it = m.fields.begin(); it != m.fields.end();) {
        bool taken = std::any_of(changed.begin(), changed.end(),
                                 [&](const Path& c) { return Related(c, *it); });
        // Changing .spec.sel.a also takes an owned .spec.sel, since the two overlap.
        it = taken ? m.fields.erase(it) : std::next(it);
      }
    }
    Manager& mine = Entry(managers, manager, "Update", subresource);
    mine.fields.insert(changed.begin(), changed.end());
    mine.api_version = api_version;
    mine.time = now;
  }
  StoreManagers(updated, std::move(managers));
}

// Works in three steps: find conflicts and take the contested fields from their owners, merge the
// configuration into a copy of the live object, then rewrite the ownership.
std::variant<Json, Reply> Apply(const ApplyRequest& request) {
  const Json& live = *request.live;
  const Json& applied = *request.applied;
  FieldSet fields = LeavesOf(applied);
  std::vector<Manager> managers = ParseManagers(live);
  // Copies: the conflicts point into them while `managers` changes.
  std::vector<Manager> before = managers;
  std::vector<FieldConflict> conflicts;
  for (size_t i = 0; i < managers.size(); ++i) {
    Manager& m = managers[i];
    // Only the applier's own Apply entry is exempt. An Update entry under the same name can still
    // conflict.
    if (m.manager == request.manager && m.operation == "Apply") continue;
    for (auto q = m.fields.begin(); q != m.fields.end();) {
      bool conflict = false;
      for (const Path& p : fields) {
        if (!Related(p, *q)) continue;
        const Json* theirs = At(live, *q);
        const Json* mine = At(applied, p);
        if (p == *q) {
          // Equal values are no conflict, and both managers then own the field.
          conflict = conflict || theirs == nullptr || *theirs != *mine;
        } else if (p.size() < q->size()) {
          // Owning a map's existence does not collide with its members.
          conflict = conflict || !(mine->is_object() && mine->empty());
        } else {
          conflict = conflict || !(theirs != nullptr && theirs->is_object() && theirs->empty());
        }
      }
      if (!conflict) {
        ++q;
        continue;
      }
      // Refers to the untouched copy, whose index still matches because no entry has been added or
      // removed yet.
      conflicts.push_back({&before[i], *q});
      q = m.fields.erase(q);  // taken over when forced
    }
  }
  if (!conflicts.empty() && !request.force) return ConflictReply(std::move(conflicts));

  Json merged = live;
  for (const Path& p : fields) {
    const Json& value = *At(applied, p);
    const Json* have = At(merged, p);
    // Setting an applied {} over an existing object would wipe out its members.
    if (value.is_object() && value.empty() && have != nullptr && have->is_object()) continue;
    SetAt(merged, p, value);
  }
  Manager& mine = Entry(managers, request.manager, "Apply", "");
  // A field the applier stops naming goes, unless someone else owns it.
  for (const Path& q : mine.fields) {
    if (fields.count(q) != 0) continue;
    bool shared = std::any_of(managers.begin(), managers.end(), [&](const Manager& m) {
      return &m != &mine && std::any_of(m.fields.begin(), m.fields.end(),
                                        [&](const Path& o) { return Related(o, q); });
    });
    // If the last apply named a and b and this one names only a, b is erased here. This needs the
    // old field set, so the new one is stored only afterwards.
    if (!shared) EraseAt(merged, q);
  }
  mine.fields = fields;
  mine.api_version = request.api_version;
  mine.time = request.now;
  // Undoes whatever the merge did to status, before ownership is pruned against the result.
  if (request.status_subresource) {
    if (live.contains("status")) {
      merged["status"] = live["status"];
    } else {
      merged.erase("status");
    }
  }
  StoreManagers(merged, std::move(managers));
  return merged;
}

}  // namespace sentrel::testing::fake_kube
