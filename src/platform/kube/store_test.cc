// The indexed store: index upkeep through every change, indexes added over
// held objects, and the changes a relist reports.
#include "platform/kube/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentrel::platform::kube {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty `ns` leaves the namespace field out, as in a cluster-scoped object, and an empty
// `target` leaves out the whole spec.
ObjectPtr StoredObject(const std::string& ns, const std::string& name, const std::string& version,
                       const std::string& target = "") {
  Json o = {{"metadata", {{"name", name}, {"resourceVersion", version}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!target.empty()) o["spec"]["target"] = target;
  return std::make_shared<const Json>(std::move(o));
}

// Gives "namespace/name" for each object, or the bare name without a namespace, in the order
// received, so that assertions check the order too.
std::vector<std::string> Names(const std::vector<ObjectPtr>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(KeyOf(*o).String());
  return out;
}

IndexFunc TargetIndex() {
  return [](const Json& o) -> std::vector<std::string> {
    // An object without a spec is indexed under no value; the check must come before the lookup
    // below, which needs the field to exist.
    if (!o.contains("spec")) return {};
    return {o["spec"]["target"].get<std::string>()};
  };
}

TEST(StoreTest, IndexesFollowEveryChange) {
  Store store;
  store.AddIndex("target", TargetIndex());
  store.Upsert(StoredObject("a", "x", "1", "t1"));
  store.Upsert(StoredObject("b", "y", "2", "t1"));
  store.Upsert(StoredObject("a", "z", "3", "t2"));
  // Both objects share t1, and the order is that of the keys: namespace a before namespace b.
  EXPECT_THAT(Names(store.ByIndex("target", "t1")), ElementsAre("a/x", "b/y"));
  EXPECT_THAT(Names(store.ByIndex(kNamespaceIndex, "a")), ElementsAre("a/x", "a/z"));

  // Moving an object to another value takes it out of the old one.
  ObjectPtr old = store.Upsert(StoredObject("a", "x", "4", "t2"));
  ASSERT_NE(old, nullptr);
  // `Upsert` hands back the replaced snapshot, still readable with its old version after the store
  // has moved on.
  EXPECT_EQ(ResourceVersionOf(*old), "1");
  EXPECT_THAT(Names(store.ByIndex("target", "t1")), ElementsAre("b/y"));
  EXPECT_THAT(Names(store.ByIndex("target", "t2")), ElementsAre("a/x", "a/z"));

  EXPECT_NE(store.Remove({"a", "z"}), nullptr);
  // The second removal finds nothing and returns null instead of throwing.
  EXPECT_EQ(store.Remove({"a", "z"}), nullptr);
  EXPECT_THAT(Names(store.ByIndex("target", "t2")), ElementsAre("a/x"));
  EXPECT_THAT(Names(store.ByIndex(kNamespaceIndex, "a")), ElementsAre("a/x"));
  EXPECT_THAT(store.ByIndex("target", "none"), IsEmpty());
  EXPECT_THROW(store.ByIndex("missing", "x"), IndexError);
  EXPECT_THROW(store.AddIndex("target", TargetIndex()), IndexError);
}

TEST(StoreTest, IndexAddedLaterCoversHeldObjectsAndThrowingIndexesIndexNothing) {
  Store store;
  store.Upsert(StoredObject("a", "x", "1", "t1"));
  // Without a namespace this object appears in the namespace index under the empty string, and
  // without a spec it is missing from the target index.
  store.Upsert(StoredObject("", "cluster", "2"));
  store.AddIndex("target", TargetIndex());
  // The function throws for both held objects, yet adding the index succeeds.
  store.AddIndex("broken", [](const Json&) -> std::vector<std::string> { throw Error("no"); });
  EXPECT_THAT(Names(store.ByIndex("target", "t1")), ElementsAre("a/x"));
  EXPECT_THAT(Names(store.ByIndex(kNamespaceIndex, "")), ElementsAre("cluster"));
  // The throwing index is consulted here as well; the object is still stored and still reaches the
  // other indexes, which brings the size to 3.
  store.Upsert(StoredObject("a", "w", "3", "t1"));
  EXPECT_THAT(store.ByIndex("broken", ""), IsEmpty());
  EXPECT_EQ(store.Size(), 3u);
}

TEST(StoreTest, ReplaceReportsAddsChangesAndRemovalsOnly) {
  Store store;
  store.AddIndex("target", TargetIndex());
  store.Upsert(StoredObject("a", "keep", "1", "t"));
  store.Upsert(StoredObject("a", "change", "2", "t"));
  store.Upsert(StoredObject("a", "gone", "3", "t"));
  // Holds the pointer itself, so that the later comparison checks for the same snapshot and not
  // merely equal content.
  ObjectPtr kept = store.Get({"a", "keep"});

  // The list is deliberately out of key order, and "gone" is absent from it. Versions decide the
  // rest: "change" goes from 2 to 8, "keep" stays at 1.
  auto changes =
      store.Replace({StoredObject("a", "new", "9", "u"), StoredObject("a", "change", "8", "u"),
                     StoredObject("a", "keep", "1", "t")});
  std::vector<std::string> seen;
  for (const auto& c : changes) {
    std::string what = !c.old_object ? "add " : !c.new_object ? "delete " : "update ";
    seen.push_back(what + KeyOf(c.old_object ? *c.old_object : *c.new_object).String());
  }
  // The walk meets change (versions differ: update), gone (old side only: delete), keep (same
  // version: no entry) and new (incoming side only: add).
  EXPECT_THAT(seen, ElementsAre("update a/change", "delete a/gone", "add a/new"));
  // An unchanged object keeps its snapshot.
  EXPECT_EQ(store.Get({"a", "keep"}), kept);
  // Of the three objects once under t, "change" has moved to u and "gone" has been removed, so the
  // walk has updated the indexes as well as the map.
  EXPECT_THAT(Names(store.ByIndex("target", "t")), ElementsAre("a/keep"));
  EXPECT_THAT(Names(store.ByIndex("target", "u")), ElementsAre("a/change", "a/new"));
  EXPECT_THAT(Names(store.List()), ElementsAre("a/change", "a/keep", "a/new"));
}

}  // namespace
}  // namespace sentrel::platform::kube
