/*
 * Replays short sequences of operations on a Cache of protobuf models and compares what it reports
 * before and after a commit. The table has a case for every state and Upsert outcome, and further
 * ones for forgotten databases, empty lists, duplicate names and a name shared by two databases.
 * Deltas are turned into texts such as "updated d1/a" and compared without regard to order,
 * because the cache iterates over hash maps. A second test checks which message object is kept,
 * which the table cannot show since it compares only providers.
 */
#include "ai/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai {
namespace {

namespace pb = ::sentr::model;
using ModelCache = Cache<pb::MNEXModel, pb::MNEXModelReference>;
using ::testing::UnorderedElementsAreArray;

std::unique_ptr<ModelCache> NewCache() {
  // Cache passes the name first and the database second. Both are strings, so swapping them would
  // still compile; it would show as "a/d1" in the texts.
  return std::make_unique<ModelCache>([](const std::string& name, const std::string& database) {
    pb::MNEXModelReference ref;
    ref.set_database_name(database);
    ref.set_name(name);
    return ref;
  });
}

// Only kUpsert reads models. kCommit ignores db as well, because a commit covers the whole cache.
struct Step {
  enum Kind { kUpsert, kForget, kCommit } kind;
  std::string db;
  // name and provider of each model, in list order
  std::vector<std::pair<std::string, std::string>> models;
};
// An empty model list is meaningful: it says that the database has no resources now, so its cached
// entries become deleted.
Step Upsert(std::string db, std::vector<std::pair<std::string, std::string>> models) {
  return {Step::kUpsert, std::move(db), std::move(models)};
}
Step Forget(std::string db) { return {Step::kForget, std::move(db), {}}; }
const Step kCommit{Step::kCommit, "", {}};

void Apply(ModelCache& cache, const Step& s) {
  switch (s.kind) {
    case Step::kUpsert: {
      std::vector<ModelCache::ResourcePtr> list;
      for (const auto& [name, provider] : s.models) {
        // Each upsert builds new objects, so a repeated model equals the stored one in content but
        // not in address. The "equal" cases thus test the comparison of messages, not of pointers.
        auto m = std::make_shared<pb::MNEXModel>();
        m->set_database_name(s.db);
        m->set_name(name);
        m->set_provider(provider);
        // The same in every model, so two models of one name and database differ in the provider
        // alone.
        m->add_functions("embed");
        list.push_back(std::move(m));
      }
      cache.Upsert(s.db, list);
      break;
    }
    case Step::kForget:
      cache.ForgetDB(s.db);
      break;
    case Step::kCommit:
      cache.CommitDelta();
      break;
  }
}

// "updated d1/a", "deleted d1/b", ...
std::vector<std::string> Texts(const std::vector<Update<pb::MNEXModelReference>>& delta) {
  std::vector<std::string> out;
  for (const auto& u : delta) {
    // Both names come from the reference, so the texts also check what the builder was given.
    out.push_back(std::string(u.action) + " " + u.ref.database_name() + "/" + u.ref.name());
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  // Expected from Delta(false), which leaves synced entries out.
  std::vector<std::string> incremental;
  // Expected from Delta(true). After {a1, b1}, a commit and {b1}, a is deleted and b still synced:
  // the incremental delta has only "deleted d1/a", the full one adds "updated d1/b".
  std::vector<std::string> full;
  std::vector<std::string> source_dbs;
  // "db/name" to the provider `Get` gives, "" for none
  std::map<std::string, std::string> get;
  // a full delta and the databases after CommitDelta
  std::vector<std::string> full_after_commit;
  // Can be shorter than source_dbs: an empty list for d2 creates a database without entries, which
  // is listed until the commit removes it.
  std::vector<std::string> source_dbs_after_commit;
};

TEST(CacheTest, OperationSequences) {
  // The letter is the model's name and the digit its provider: a1 followed by a2 is a change of
  // "a", a1 followed by a1 is not.
  const std::pair<std::string, std::string> a1{"a", "p1"}, a2{"a", "p2"}, a3{"a", "p3"},
      b1{"b", "p1"}, c1{"c", "p1"};
  // Values stand in the order of Case's fields. The least obvious case is "deleted, equal": the
  // commit makes a synced, the empty list marks it deleted, and a1 again equals the stored
  // message, so Upsert leaves the state alone. The entry stays deleted, Get gives null, and the
  // next commit erases it. Only an upsert after that commit brings a back, as new.
  const Case cases[] = {
      {"first upsert reports all",
       {Upsert("d1", {a1, b1, c1})},
       {"updated d1/a", "updated d1/b", "updated d1/c"},
       {"updated d1/a", "updated d1/b", "updated d1/c"},
       {"d1"},
       {{"d1/a", "p1"}, {"d1/x", ""}, {"d9/a", ""}},
       {"updated d1/a", "updated d1/b", "updated d1/c"},
       {"d1"}},
      {"new, changed: stays new, resource replaced",
       {Upsert("d1", {a1}), Upsert("d1", {a2})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p2"}},
       {"updated d1/a"},
       {"d1"}},
      {"new, equal: stays new",
       {Upsert("d1", {a1}), Upsert("d1", {a1})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p1"}},
       {"updated d1/a"},
       {"d1"}},
      {"new, absent: deleted although never reported",
       {Upsert("d1", {a1}), Upsert("d1", {})},
       {"deleted d1/a"},
       {"deleted d1/a"},
       {"d1"},
       {{"d1/a", ""}},
       {},
       {}},
      {"synced, changed: updated",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {a2})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p2"}},
       {"updated d1/a"},
       {"d1"}},
      {"synced, equal: stays synced",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {a1})},
       {},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p1"}},
       {"updated d1/a"},
       {"d1"}},
      {"synced, absent: deleted, removed by the commit",
       {Upsert("d1", {a1, b1}), kCommit, Upsert("d1", {b1})},
       {"deleted d1/a"},
       {"deleted d1/a", "updated d1/b"},
       {"d1"},
       {{"d1/a", ""}, {"d1/b", "p1"}},
       {"updated d1/b"},
       {"d1"}},
      {"updated, changed: stays updated, resource replaced",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {a2}), Upsert("d1", {a3})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p3"}},
       {"updated d1/a"},
       {"d1"}},
      {"updated, equal: stays updated",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {a2}), Upsert("d1", {a2})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p2"}},
       {"updated d1/a"},
       {"d1"}},
      {"updated, absent: deleted",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {a2}), Upsert("d1", {})},
       {"deleted d1/a"},
       {"deleted d1/a"},
       {"d1"},
       {{"d1/a", ""}},
       {},
       {}},
      {"deleted, changed: updated",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {}), Upsert("d1", {a2})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p2"}},
       {"updated d1/a"},
       {"d1"}},
      {"deleted, equal: stays deleted and is removed",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {}), Upsert("d1", {a1})},
       {"deleted d1/a"},
       {"deleted d1/a"},
       {"d1"},
       {{"d1/a", ""}},
       {},
       {}},
      {"deleted, equal, committed: returns as new",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {}), Upsert("d1", {a1}), kCommit,
        Upsert("d1", {a1})},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p1"}},
       {"updated d1/a"},
       {"d1"}},
      {"deleted, absent: stays deleted",
       {Upsert("d1", {a1}), kCommit, Upsert("d1", {}), Upsert("d1", {})},
       {"deleted d1/a"},
       {"deleted d1/a"},
       {"d1"},
       {{"d1/a", ""}},
       {},
       {}},
      {"forgotten database reports every entry deleted",
       {Upsert("d1", {a1, b1}), Upsert("d2", {c1}), kCommit, Forget("d1")},
       {"deleted d1/a", "deleted d1/b"},
       {"deleted d1/a", "deleted d1/b", "updated d2/c"},
       {"d2"},
       {{"d1/a", ""}, {"d1/b", ""}, {"d2/c", "p1"}},
       {"updated d2/c"},
       {"d2"}},
      {"forgotten before any commit",
       {Upsert("d1", {a1}), Forget("d1")},
       {"deleted d1/a"},
       {"deleted d1/a"},
       {},
       {{"d1/a", ""}},
       {},
       {}},
      {"upsert after forgetting clears the mark and compares as usual",
       {Upsert("d1", {a1, b1}), kCommit, Forget("d1"), Upsert("d1", {a1})},
       {"deleted d1/b"},
       {"updated d1/a", "deleted d1/b"},
       {"d1"},
       {{"d1/a", "p1"}, {"d1/b", ""}},
       {"updated d1/a"},
       {"d1"}},
      {"forgetting an unknown database changes nothing",
       {Upsert("d1", {a1}), Forget("d9")},
       {"updated d1/a"},
       {"updated d1/a"},
       {"d1"},
       {{"d1/a", "p1"}},
       {"updated d1/a"},
       {"d1"}},
      {"empty list for an uncached database", {Upsert("d2", {})}, {}, {}, {"d2"}, {}, {}, {}},
      {"duplicate name in one list: the later wins",
       {Upsert("d1", {a1, b1, a2})},
       {"updated d1/a", "updated d1/b"},
       {"updated d1/a", "updated d1/b"},
       {"d1"},
       {{"d1/a", "p2"}},
       {"updated d1/a", "updated d1/b"},
       {"d1"}},
      {"one name in two databases",
       {Upsert("d1", {a1}), Upsert("d2", {a2})},
       {"updated d1/a", "updated d2/a"},
       {"updated d1/a", "updated d2/a"},
       {"d1", "d2"},
       {{"d1/a", "p1"}, {"d2/a", "p2"}},
       {"updated d1/a", "updated d2/a"},
       {"d1", "d2"}},
  };
  for (const Case& c : cases) {
    // All cases share the expectations below, so a failure needs the case's name to be traced.
    SCOPED_TRACE(c.name);
    auto cache = NewCache();
    for (const Step& s : c.steps) Apply(*cache, s);
    // The matcher also compares the number of elements: with {a1, b1, a2} in one list, a second
    // "updated d1/a" would fail.
    EXPECT_THAT(Texts(cache->Delta(false)), UnorderedElementsAreArray(c.incremental));
    EXPECT_THAT(Texts(cache->Delta(true)), UnorderedElementsAreArray(c.full));
    EXPECT_THAT(cache->SourceDBs(), UnorderedElementsAreArray(c.source_dbs));
    for (const auto& [key, provider] : c.get) {
      // "d1/a" has its slash at 2, giving database "d1" and name "a"; Get takes the name first.
      size_t slash = key.find('/');
      auto got = cache->Get(key.substr(slash + 1), key.substr(0, slash));
      // Every model in the table has a provider, so "" can only mean that Get returned null.
      EXPECT_EQ(got ? got->provider() : "", provider) << key;
    }
    // Delta changes nothing.
    EXPECT_THAT(Texts(cache->Delta(false)), UnorderedElementsAreArray(c.incremental));

    cache->CommitDelta();
    // Holds in every case: a commit removes deleted entries and makes the remaining ones synced,
    // which an incremental delta omits.
    EXPECT_THAT(Texts(cache->Delta(false)), ::testing::IsEmpty());
    EXPECT_THAT(Texts(cache->Delta(true)), UnorderedElementsAreArray(c.full_after_commit));
    EXPECT_THAT(cache->SourceDBs(), UnorderedElementsAreArray(c.source_dbs_after_commit));
    // After the commit nothing is marked deleted, so List has exactly one resource for each line
    // of the full delta.
    EXPECT_EQ(cache->List().size(), c.full_after_commit.size());
  }
}

TEST(CacheTest, GetHandsOutTheStoredMessage) {
  auto cache = NewCache();
  // The database name stays unset: the cache files a message under the database given to Upsert
  // and the message's own name().
  auto m = std::make_shared<pb::MNEXModel>();
  m->set_name("a");
  cache->Upsert("d1", {m});
  // The same address shows that the cache shares the message and does not copy it.
  EXPECT_EQ(cache->Get("a", "d1").get(), m.get());
  // An equal message in the next list keeps the stored one.
  auto equal = std::make_shared<pb::MNEXModel>(*m);
  // Upsert finds the contents equal and leaves the entry's pointer alone, so Get still returns m
  // and not the copy.
  cache->Upsert("d1", {equal});
  EXPECT_EQ(cache->Get("a", "d1").get(), m.get());
}

}  // namespace
}  // namespace sentrel::ai
