/*
 * Tests the estate listing against a real database: filters, full text, sorting, paging and the
 * time window. The fixture inserts six resources in two projects, and the tests compare the
 * resource ids that GetV2 returns with the expected ones. Five of the resources are active; the
 * sixth, e, is inactive and shows up only when deleted ones are asked for. Tests that need other
 * rows insert them under their own project id, so the shared rows do not mix in.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sentr/public/v1/estate.pb.h"
#include "testing/db/estate_test_db.h"
#include "testing/within.h"

namespace sentrel::db::estate {
namespace {

using namespace std::chrono_literals;
using testing::Within;

using ::sentr::api::v1::Filter;
using ::sentr::api::v1::QuerySortParams;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Builds metadata in the nesting the listing's SQL reads: name and architecture on the outer
// object, the other four in the first element of the inner list. Doubled braces are fmt's escape
// for literal ones. The arguments are pasted in without JSON escaping, so they must hold no quotes
// or backslashes.
std::string ApplianceDoc(const std::string& name, const std::string& arch,
                         const std::string& status, const std::string& engine,
                         const std::string& location, const std::string& version) {
  return fmt::format(
      R"({{"applianceClusterMetadata": {{"clusterName": "{}", "archId": "{}",
          "applianceClusterMetadata": [{{"status": "{}", "pgType": "{}", "locationId": "{}",
          "pgVersion": "{}"}}]}}}})",
      name, arch, status, engine, location, version);
}

// The fourth argument of Insert is the row's age in seconds, so in p1 a is the oldest active row
// and f the newest, which the LAST_UPDATED sorts rely on.
class ListingTest : public EstateDbTest {
 protected:
  void SetUp() override {
    EstateDbTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it must be checked here before
    // the inserts.
    if (IsSkipped()) return;
    Insert("p1", "a", "k8s/cluster", 30, {}, true,
           ApplianceDoc("alpha", "psr", "RUNNING", "postgres", "eu", "16.4"));
    Insert("p1", "b", "k8s/mvkgroup", 20, {}, true,
           ApplianceDoc("beta", "mvk", "STOPPED", "tqs", "us", "16"));
    Insert("p1", "f", "k8s/cluster", 10, {}, true,
           ApplianceDoc("gamma", "analytics", "DEGRADED", "analytics", "ap", "devel"));
    Insert("p2", "c", "onprem/postgres-db", 0, {"x", "y"}, true,
           R"({"onPremPostgresqlMetadata": {"pgSemver": "16.4.1"}})");
    Insert("p2", "d", "onprem/cluster", 0, {}, true,
           R"({"onPremClusterMetadata": {"manager": "MGR_PATRONI", "nodes": [
                {"nodeId": "node-1", "postgres": {"pgSemver": "15.2", "clusterId": "pc-9"}}]}})");
    Insert("p1", "e", "k8s/cluster", 0, {}, false,
           ApplianceDoc("gone", "psr", "RUNNING", "postgres", "eu", "16.4"));
  }

  std::vector<std::string> List(ListQuery q) {
    // Without projects of its own, a query is limited to the fixture's two.
    if (q.project_ids.empty()) q.project_ids = {"p1", "p2"};
    return EstateIds(repo_->GetV2(Within(30s), q));
  }
  // Stays within p1, whose active rows all carry the appliance fields; the rows of p2 would give
  // NULL for most sort keys. The ids are returned in the order of the query.
  std::vector<std::string> Sorted(QuerySortParams::SortKey key, QuerySortParams::SortDir dir) {
    ListQuery q;
    q.project_ids = {"p1"};
    auto sort = std::make_shared<QuerySortParams>();
    sort->set_sort_key(key);
    sort->set_sort_dir(dir);
    q.sort = sort;
    std::vector<std::string> ids;
    for (const auto& r : repo_->GetV2(Within(30s), q)) ids.push_back(r.resource_id);
    return ids;
  }
};

Filter MakeFilter(Filter::FilterKey key, std::vector<std::string> values) {
  Filter f;
  f.set_key(key);
  for (auto& v : values) f.add_values(v);
  return f;
}

TEST_F(ListingTest, Filters) {
  struct Case {
    std::string name;
    std::vector<Filter> filters;
    std::vector<std::string> want;
  };
  // Version values are widened to their shorter forms: 16.4 also finds a row stored as 16, and
  // 16.4.1-beta finds 16, 16.4 and 16.4.1, but 16 does not find 16.4. A value that does not parse,
  // such as devel, is compared as written. Two filters with the same key must both hold, so
  // RUNNING and STOPPED in separate filters match nothing, while in one filter they match either.
  const std::vector<Case> cases = {
      {"name", {MakeFilter(Filter::NAME, {"alpha"})}, {"a"}},
      {"status", {MakeFilter(Filter::STATUS, {"RUNNING"})}, {"a"}},
      {"two statuses, one filter",
       {MakeFilter(Filter::STATUS, {"RUNNING", "STOPPED"})},
       {"a", "b"}},
      {"engine", {MakeFilter(Filter::ENGINE, {"tqs"})}, {"b"}},
      {"location", {MakeFilter(Filter::LOCATION, {"us"})}, {"b"}},
      {"resource type", {MakeFilter(Filter::ESTATE_RESOURCE_TYPE, {"onprem/cluster"})}, {"d"}},
      {"cluster type", {MakeFilter(Filter::ESTATE_CLUSTER_TYPE, {"mvk"})}, {"b"}},
      {"project", {MakeFilter(Filter::PROJECT_ID, {"p2"})}, {"c", "d"}},
      {"no condition", {MakeFilter(Filter::CLUSTER_DELETED, {"true"})}, {"a", "b", "c", "d", "f"}},
      {"version 16", {MakeFilter(Filter::VERSION, {"16"})}, {"b"}},
      {"version 16.4", {MakeFilter(Filter::VERSION, {"16.4"})}, {"a", "b"}},
      {"version 16.4.1-beta", {MakeFilter(Filter::VERSION, {"16.4.1-beta"})}, {"a", "b", "c"}},
      {"version of a node", {MakeFilter(Filter::VERSION, {"15.2"})}, {"d"}},
      {"unparsable version", {MakeFilter(Filter::VERSION, {"devel"})}, {"f"}},
      {"two filters, one key",
       {MakeFilter(Filter::STATUS, {"RUNNING"}), MakeFilter(Filter::STATUS, {"STOPPED"})},
       {}},
      {"two equal filters",
       {MakeFilter(Filter::STATUS, {"RUNNING"}), MakeFilter(Filter::STATUS, {"RUNNING"})},
       {"a"}},
      {"two keys",
       {MakeFilter(Filter::PROJECT_ID, {"p1"}), MakeFilter(Filter::ENGINE, {"tqs"})},
       {"b"}},
      {"quote in a value", {MakeFilter(Filter::STATUS, {"'; DROP TABLE sentrel.estate; --"})}, {}},
  };
  for (const auto& c : cases) {
    ListQuery q;
    q.filters = c.filters;
    EXPECT_THAT(List(q), ElementsAreArray(c.want)) << c.name;
  }
  // Five are the active rows a, b, c, d and f. The quoted value above was bound as a parameter, so
  // it was compared as plain text.
  EXPECT_EQ(List({}).size(), 5u) << "the table survives";
}

TEST_F(ListingTest, FulltextProjectsAndDeleted) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The text is matched anywhere in a field and without regard to case: PC-9 finds the node's
  // cluster id pc-9, and X,Y finds the tags x and y joined by a comma. Percent and underscore keep
  // their ILIKE meaning, so gam_a finds gamma.
  const std::vector<Case> cases = {
      {"node-1", {"d"}},       {"PC-9", {"d"}},  {"patroni", {"d"}},  {"X,Y", {"c"}},
      {"al%a", {"a"}},         {"gam_a", {"f"}}, {"mvkgroup", {"b"}}, {"p2", {"c", "d"}},
      {"nothing-like-it", {}}, {"'; --", {}},
  };
  for (const auto& c : cases) {
    ListQuery q;
    q.fulltext = c.text;
    EXPECT_THAT(List(q), ElementsAreArray(c.want)) << c.text;
  }
  ListQuery deleted;
  deleted.project_ids = {"p1"};
  deleted.include_deleted = true;
  EXPECT_THAT(List(deleted), ElementsAre("a", "b", "e", "f"));
  ListQuery one_project;
  one_project.project_ids = {"p2"};
  EXPECT_THAT(List(one_project), ElementsAre("c", "d"));
}

TEST_F(ListingTest, SortKeys) {
  using S = QuerySortParams;
  EXPECT_THAT(Sorted(S::NAME, S::ASC), ElementsAre("a", "b", "f"));
  EXPECT_THAT(Sorted(S::NAME, S::DESC), ElementsAre("f", "b", "a"));
  EXPECT_THAT(Sorted(S::STATUS, S::ASC), ElementsAre("f", "a", "b"));
  EXPECT_THAT(Sorted(S::ENGINE, S::ASC), ElementsAre("f", "a", "b"));
  EXPECT_THAT(Sorted(S::LOCATION, S::DESC), ElementsAre("b", "a", "f"));
  // Versions sort as text, not as numbers: 16, then 16.4, then devel.
  EXPECT_THAT(Sorted(S::VERSION, S::ASC), ElementsAre("b", "a", "f"));
  // a and f share the type k8s/cluster, so their order is open and only the first id is checked.
  EXPECT_EQ(Sorted(S::ESTATE_RESOURCE_TYPE, S::DESC).front(), "b");
  EXPECT_THAT(Sorted(S::CLUSTER_TYPE, S::ASC), ElementsAre("f", "b", "a"));
  EXPECT_THAT(Sorted(S::LAST_UPDATED, S::ASC), ElementsAre("a", "b", "f"));
  EXPECT_THAT(Sorted(S::LAST_UPDATED, S::DESC), ElementsAre("f", "b", "a"));
  // This key has no sort expression, so the statement gets no ORDER BY and the ids are sorted here
  // before comparing.
  auto unordered = Sorted(S::CPU_USAGE, S::DESC);
  std::sort(unordered.begin(), unordered.end());
  EXPECT_THAT(unordered, ElementsAre("a", "b", "f"));
}

TEST_F(ListingTest, Pages) {
  for (int i = 0; i < 25; ++i) {
    // Ages fall from 100 to 76 seconds, so r00 is the oldest and ascending update time follows the
    // numbers.
    Insert("pp", fmt::format("r{:02}", i), "k8s/cluster", 100 - i, {}, true);
  }
  auto page = [&](std::optional<uint32_t> index, std::optional<uint32_t> size) {
    ListQuery q;
    q.project_ids = {"pp"};
    auto sort = std::make_shared<QuerySortParams>();
    // The direction is left unset, which the statement builder turns into ASC.
    sort->set_sort_key(QuerySortParams::LAST_UPDATED);
    q.sort = sort;
    q.page_index = index;
    q.page_size = size;
    std::vector<std::string> ids;
    for (const auto& r : repo_->GetV2(Within(30s), q)) ids.push_back(r.resource_id);
    return ids;
  };
  // The default page is the first, with 10 rows.
  EXPECT_EQ(page(std::nullopt, std::nullopt).size(), 10u);
  // Page indexes start at 0: index 2 with size 5 skips 10 rows.
  EXPECT_THAT(page(2, 5), ElementsAre("r10", "r11", "r12", "r13", "r14"));
  // 2^31 pages of 4 skip 2^33 rows; 32-bit arithmetic would wrap to the first page.
  EXPECT_THAT(page(1u << 31, 4), IsEmpty());
  ListQuery q;
  q.page_index = 1u << 31;
  q.page_size = 4;
  // Checks the bound offset itself, since an empty page alone would not show its value.
  EXPECT_EQ(BuildListStatement(q, Timestamp{}).args.at("offset"), Value(int64_t{1} << 33));
}

TEST_F(ListingTest, WindowLeavesOutItemsWhoseLatestRowIsOutside) {
  Insert("p3", "r1", "k8s/cluster", 3600, {}, true);
  Insert("p3", "r1", "k8s/cluster", 0, {}, true);
  ListQuery q;
  q.project_ids = {"p3"};
  q.at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                 std::chrono::minutes(30));
  // GetV2 picks the latest row first and applies the window afterwards. The latest row of r1 is
  // newer than the end, 30 minutes ago, so r1 drops out. Get applies the window first and so finds
  // the row that is an hour old.
  EXPECT_THAT(repo_->GetV2(Within(30s), q), IsEmpty());
  EXPECT_EQ(repo_->Get(Within(30s), {"p3"}, {}, q.at, std::nullopt).size(), 1u);
  q.at.reset();
  // With the end back at the present, the fresh row lies inside the five minutes.
  q.tolerance = std::chrono::minutes(5);
  EXPECT_EQ(repo_->GetV2(Within(30s), q).size(), 1u);
}

}  // namespace
}  // namespace sentrel::db::estate
