/*
 * Holds the objects of each kind in memory, with a history of changes and the watchers that follow
 * them. Put and Remove change the object map and then call Record, which appends an event to the
 * history and queues a line for each watcher concerned. List reads the map, and Watch starts from
 * the map or the history. `compacted_` is the newest version whose event has left the history, and
 * both reject a starting point older than it. No lock is taken here, so calls from several threads
 * must be serialised by the caller.
 */
#include "testing/fake_kube/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "platform/kube/meta/status_reason.h"
#include "testing/fake_kube/status.h"

namespace sentrel::testing::fake_kube {
namespace {

platform::kube::meta::Labels LabelsOf(const Json& object) {
  platform::kube::meta::Labels labels;
  Json l = MetaValue(object, "labels");
  if (!l.is_object()) return labels;
  for (auto it = l.begin(); it != l.end(); ++it) {
    // Label values that are not strings are skipped, so a selector treats them as absent.
    if (it.value().is_string()) labels[it.key()] = it.value().get<std::string>();
  }
  return labels;
}

// Continue tokens: the list's version and the key to continue after.
std::string EncodeContinue(uint64_t version, const std::string& after) {
  return EncodeBase64(Json{{"rv", version}, {"start", after}}.dump());
}

std::optional<std::pair<uint64_t, std::string>> DecodeContinue(const std::string& token) {
  std::optional<std::string> text = DecodeBase64(token);
  if (!text) return std::nullopt;
  // With exceptions turned off, broken JSON yields a discarded value, which is no object and fails
  // the next test.
  Json j = Json::parse(*text, nullptr, false);
  // The types are checked first because get would throw on a mismatch, and the token comes from
  // the client.
  if (!j.is_object() || !j.contains("rv") || !j["rv"].is_number_unsigned() ||
      !j.contains("start") || !j["start"].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(j["rv"].get<uint64_t>(), j["start"].get<std::string>());
}

// A watch stream is one JSON document per line, hence the newline.
std::string EventLine(std::string_view type, const Json& object) {
  return Json{{"type", type}, {"object", object}}.dump() + "\n";
}

// The line a watcher sees for `e`, or empty.
std::string LineFor(const Watcher& w, const Event& e) {
  // The event type is relative to what the watcher selects. If it selects app=a and an object's
  // label changes from a to b, `before` is true and `now` false, so it sees DELETED although the
  // object still exists.
  bool now = w.selection.Matches(e.object);
  bool before = !e.previous.is_null() && w.selection.Matches(e.previous);
  std::string type;
  if (e.type == "ADDED") {
    if (now) type = "ADDED";
  } else if (e.type == "DELETED") {
    // The final object may differ from the one the watcher last saw, so a match of either state is
    // enough.
    if (before || now) type = "DELETED";
  } else if (before && now) {
    type = "MODIFIED";
  } else if (now) {
    type = "ADDED";
  } else if (before) {
    type = "DELETED";
  }
  if (type.empty()) return "";
  return EventLine(type, WithApiVersion(e.object, w.api_version));
}

}  // namespace

// An empty namespace selects all namespaces.
bool Selection::Matches(const Json& object) const {
  if (!ns.empty() && MetaText(object, "namespace") != ns) return false;
  if (!labels.Empty() && !labels.Matches(LabelsOf(object))) return false;
  return fields.Matches([&](std::string_view field) { return FieldValue(object, field); });
}

// Returns nothing on success and the 400 reply on failure, when `out` may be partly filled.
std::optional<Reply> ParseSelection(const FakeKind& kind, const std::string& ns,
                                    const FakeRequest& request, Selection& out) {
  out.ns = ns;
  std::string labels = QueryValue(request, "labelSelector");
  std::string fields = QueryValue(request, "fieldSelector");
  // List uses this flag to leave out the count of remaining items for filtered lists.
  out.filtered = !labels.empty() || !fields.empty();
  try {
    out.labels = platform::kube::meta::Selector::Parse(labels);
  } catch (const platform::kube::meta::LabelSelectorError& e) {
    return Fail(400, e.what());
  }
  try {
    out.fields = FieldSelector::Parse(fields);
  } catch (const SelectorError& e) {
    return Fail(400, e.what());
  }
  for (const std::string& f : out.fields.Fields()) {
    // Name and namespace can be selected on any kind; other fields must be declared by the kind.
    if (f == "metadata.name" || f == "metadata.namespace") continue;
    if (std::find(kind.selectable_fields.begin(), kind.selectable_fields.end(), f) ==
        kind.selectable_fields.end()) {
      return Fail(400, fmt::format("field label not supported: {}", f));
    }
  }
  return std::nullopt;
}

const ObjectStore::Objects* ObjectStore::Find(const std::string& store_key) const {
  auto it = objects_.find(store_key);
  return it == objects_.end() ? nullptr : &it->second;
}

// The pointer leads into the store, so a later Put or Remove of the object changes or invalidates
// what it points to.
const Json* ObjectStore::Get(const std::string& store_key, const std::string& key) const {
  const Objects* objects = Find(store_key);
  if (objects == nullptr) return nullptr;
  auto it = objects->find(key);
  return it == objects->end() ? nullptr : &it->second;
}

// `previous` decides the event type, so it must be null exactly when the object is new. `object`
// should already carry its new resourceVersion, because Record takes the event's version from it.
void ObjectStore::Put(const Kind& kind, const Json& object, const Json& previous) {
  objects_[kind.store_key][KeyOf(object)] = object;
  Record(previous.is_null() ? "ADDED" : "MODIFIED", kind, object, previous);
}

void ObjectStore::Remove(const Kind& kind, const Json& object, const Json& previous) {
  auto it = objects_.find(kind.store_key);
  if (it != objects_.end()) {
    it->second.erase(KeyOf(object));
    // Dropping the emptied map makes Find return null again, as for a kind that had no objects.
    if (it->second.empty()) objects_.erase(it);
  }
  Record("DELETED", kind, object, previous);
}

void ObjectStore::Record(std::string type, const Kind& kind, const Json& object,
                         const Json& previous) {
  // The store's current version stands in when the object has no readable one. The local shared
  // pointer keeps the event alive for the watcher loop even if the history limit drops it at once.
  auto event = std::make_shared<Event>(
      Event{ParseUint(MetaText(object, "resourceVersion")).value_or(version_), kind.store_key,
            std::move(type), object, previous});
  history_.push_back(event);
  while (history_.size() > history_limit_) {
    // With a limit of 2 and events 5, 6 and 7, event 5 goes and `compacted_` becomes 5. A watch
    // from 5 still works, because it needs just 6 and 7.
    compacted_ = history_.front()->version;
    history_.pop_front();
  }
  for (auto& w : watchers_) {
    // An ended watcher gets nothing more, so its ERROR event remains the last line.
    if (w->store_key != event->store_key || w->end) continue;
    std::string line = LineFor(*w, *event);
    if (!line.empty()) w->lines.push_back(std::move(line));
  }
}

// Returns one page of matching objects. A limit of 0 or none gives them all; otherwise the
// continue token of one page leads to the next.
Reply ObjectStore::List(const Kind& kind, const Selection& selection,
                        const FakeRequest& request) const {
  int64_t limit = 0;
  if (std::string l = QueryValue(request, "limit"); !l.empty()) {
    auto v = ParseUint(l);
    if (!v) return Fail(400, "invalid limit " + l);
    limit = static_cast<int64_t>(*v);
  }
  uint64_t list_version = version_;
  std::string after;
  if (std::string token = QueryValue(request, "continue"); !token.empty()) {
    auto decoded = DecodeContinue(token);
    if (!decoded) return Fail(400, "continue key is not valid");
    if (decoded->first < compacted_) {
      return Expired(
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter, or use the continue token in "
          "this response to retrieve the remainder of the results. Continuing with the provided "
          "token results in an inconsistent list - objects that were created, modified, or "
          "deleted between the time the first chunk was returned and now may show up in the "
          "list.");
    }
    // Later pages report the version of the first one, so that a watch started after the last page
    // covers changes made while paging.
    list_version = decoded->first;
    after = decoded->second;
  }

  Json items = Json::array();
  std::string last;
  bool more = false;
  int64_t remaining = 0;
  if (const Objects* objects = Find(kind.store_key)) {
    // upper_bound starts strictly after the last key returned, and it finds the right place even
    // if that object has been deleted since.
    auto it = after.empty() ? objects->begin() : objects->upper_bound(after);
    for (; it != objects->end(); ++it) {
      if (!selection.Matches(it->second)) continue;
      // The loop runs on past a full page to count the rest. With a limit of 2 and 5 matches, the
      // page has 2 items, `remaining` is 3 and `last` is the key of the second.
      if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
        more = true;
        ++remaining;
        continue;
      }
      Json item = WithApiVersion(it->second, kind.api_version);
      // Built-in lists carry kind and apiVersion on the list only.
      if (kind.spec.built_in) {
        item.erase("apiVersion");
        item.erase("kind");
      }
      items.push_back(std::move(item));
      last = it->first;
    }
  }
  Json meta = {{"resourceVersion", std::to_string(list_version)}};
  if (more) {
    // `last` is set whenever `more` is, because a page can be full only after an item was added.
    meta["continue"] = EncodeContinue(list_version, last);
    if (!selection.filtered) meta["remainingItemCount"] = remaining;
  }
  return {200,
          {{"kind", kind.spec.kind + "List"},
           {"apiVersion", kind.api_version},
           {"metadata", meta},
           {"items", items}}};
}

// Fills a watcher with its first lines and registers it. Requests refused with a reply return
// before the registration and leave no watcher behind.
std::variant<std::shared_ptr<Watcher>, Reply> ObjectStore::Watch(const Kind& kind,
                                                                 Selection selection,
                                                                 const FakeRequest& request,
                                                                 Duration bookmark_interval) {
  auto w = std::make_shared<Watcher>();
  w->store_key = kind.store_key;
  w->selection = std::move(selection);
  w->api_version = kind.api_version;
  w->kind = kind.spec.kind;
  w->bookmarks = QueryValue(request, "allowWatchBookmarks") == "true";
  if (std::string t = QueryValue(request, "timeoutSeconds"); !t.empty()) {
    auto seconds = ParseUint(t);
    if (!seconds) return Fail(400, "invalid timeoutSeconds " + t);
    w->deadline = SteadyClock::now() + std::chrono::seconds(*seconds);
  }
  w->next_bookmark = SteadyClock::now() + bookmark_interval;

  std::string from = QueryValue(request, "resourceVersion");
  // Without a version, or with "0", the watch begins with an ADDED line for each selected object
  // that exists now.
  if (from.empty() || from == "0") {
    if (const Objects* objects = Find(kind.store_key)) {
      for (const auto& [key, object] : *objects) {
        if (!w->selection.Matches(object)) continue;
        w->lines.push_back(EventLine("ADDED", WithApiVersion(object, w->api_version)));
      }
    }
  } else {
    std::optional<uint64_t> start = ParseUint(from);
    if (!start) return Fail(400, "invalid resource version " + Quote(from));
    if (*start < compacted_) {
      // The stream opens, and its only event says why it ends.
      Json status =
          StatusBody(410, platform::kube::meta::kReasonExpired,
                     fmt::format("too old resource version: {} ({})", *start, compacted_ + 1));
      w->lines.push_back(EventLine("ERROR", status));
      // Marks the stream as finished, so Record and SendBookmarks pass it over.
      w->end = true;
    } else {
      for (const auto& e : history_) {
        // The client already knows the state at `start`, so the replay begins with the next
        // version. Events of all kinds share one history and must be filtered by store key.
        if (e->version <= *start || e->store_key != w->store_key) continue;
        std::string line = LineFor(*w, *e);
        if (!line.empty()) w->lines.push_back(std::move(line));
      }
    }
  }
  // Registering comes after the backlog is queued, so lines from Record land behind it in version
  // order.
  watchers_.push_back(w);
  return w;
}

void ObjectStore::DropWatches() {
  // Sets a flag and leaves the watchers and their queued lines in place.
  for (auto& w : watchers_) w->drop = true;
}

// A bookmark has no object content, just the store's current version, from which a client can
// resume its watch.
std::string ObjectStore::BookmarkLine(const Watcher& w) const {
  Json object = {{"kind", w.kind},
                 {"apiVersion", w.api_version},
                 {"metadata", {{"resourceVersion", std::to_string(version_)}}}};
  return EventLine("BOOKMARK", object);
}

void ObjectStore::SendBookmarks() {
  for (auto& w : watchers_) {
    // Sent just to watchers that asked for bookmarks, and not after an ERROR line.
    if (w->bookmarks && !w->end) w->lines.push_back(BookmarkLine(*w));
  }
}

void ObjectStore::CompactHistory() {
  // Objects stay and only the events go. Afterwards a watch or continue token from a version below
  // `version_` is expired, while one from `version_` itself is still accepted.
  history_.clear();
  compacted_ = version_;
}

}  // namespace sentrel::testing::fake_kube
