// The objects of the fake API server, their resource versions and the
// history of changes that watches and continue tokens read.
//
// One counter gives every change of every kind its resource version. Every
// change is recorded as an event (ADDED, MODIFIED, DELETED) and handed to the
// open watches whose selection it concerns: an object leaving a watch's
// selection is seen there as DELETED, entering it as ADDED. The history keeps
// the last `history_limit` events; older versions are compacted, and a watch
// or continue token from before the compaction answers 410 Expired.
//
// Not thread-safe: the server calls everything with its one lock held, and
// watch streams read their queued lines under the same lock.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "platform/kube/meta/label_selector.h"
#include "testing/fake_kube/object.h"
#include "testing/fake_kube/selectors.h"

namespace sentrel::testing::fake_kube {

// The label and field selectors of a list or watch, and its namespace.
struct Selection {
  std::string ns;  // empty: all
  platform::kube::meta::Selector labels;
  FieldSelector fields;
  bool filtered = false;  // a selector was given

  bool Matches(const Json& object) const;
};

// Reads the selectors of `request`; a 400 for a malformed one, or for a
// field the kind cannot be selected by.
std::optional<Reply> ParseSelection(const FakeKind& kind, const std::string& ns,
                                    const FakeRequest& request, Selection& out);

struct Event {
  uint64_t version;
  std::string store_key;
  std::string type;  // ADDED, MODIFIED, DELETED
  Json object;
  Json previous;  // null for ADDED
};

// An open watch: the lines its stream is still to send.
struct Watcher {
  std::string store_key;
  Selection selection;
  std::string api_version;
  std::string kind;
  bool bookmarks = false;
  std::deque<std::string> lines;
  bool drop = false;  // break the connection
  bool end = false;   // the stream ends after the queued lines
  std::optional<TimePoint> deadline;
  TimePoint next_bookmark;
};

class ObjectStore {
 public:
  using Objects = std::map<std::string, Json>;  // by "namespace/name"

  explicit ObjectStore(size_t history_limit) : history_limit_(history_limit) {}

  const Objects* Find(const std::string& store_key) const;
  const Json* Get(const std::string& store_key, const std::string& key) const;

  uint64_t version() const { return version_; }
  // The resource version of the next change.
  std::string NextVersion() { return std::to_string(++version_); }

  // Stores `object` (resource version set) and records ADDED, or MODIFIED
  // when `previous` is not null.
  void Put(const Kind& kind, const Json& object, const Json& previous);
  // Removes the object and records DELETED with `object` as its last state.
  void Remove(const Kind& kind, const Json& object, const Json& previous);

  // A list page: `limit` and `continue` as the request gives them.
  Reply List(const Kind& kind, const Selection& selection, const FakeRequest& request) const;

  // Opens a watch from the request's resource version ("" or "0": the
  // current objects first, as ADDED).
  std::variant<std::shared_ptr<Watcher>, Reply> Watch(const Kind& kind, Selection selection,
                                                      const FakeRequest& request,
                                                      Duration bookmark_interval);
  void CloseWatch(const std::shared_ptr<Watcher>& watcher) { watchers_.remove(watcher); }
  const std::list<std::shared_ptr<Watcher>>& watchers() const { return watchers_; }

  void DropWatches();
  void SendBookmarks();
  // The bookmark line of `watcher` at the current version.
  std::string BookmarkLine(const Watcher& watcher) const;
  void CompactHistory();

 private:
  void Record(std::string type, const Kind& kind, const Json& object, const Json& previous);

  const size_t history_limit_;
  std::map<std::string, Objects> objects_;  // by "group/resource"
  uint64_t version_ = 0;
  std::deque<std::shared_ptr<const Event>> history_;
  uint64_t compacted_ = 0;  // versions up to this one are gone from the history
  std::list<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace sentrel::testing::fake_kube
