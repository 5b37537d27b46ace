// The three repositories over tables of their own in a database of their
// own on the test PostgreSQL, with times relative to the server's now(), so
// that the lookback windows are those of the real statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "db/connect.h"
#include "db/servicedb/clusters_repository.h"
#include "db/servicedb/projects_repository.h"
#include "db/servicedb/storage_location_repository.h"
#include "testing/db/service_tables.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::db::servicedb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::Within;

// Gives each test a fresh database. `admin_` stays connected to the configured one and creates and
// drops the test database; `pool_` is connected to the new one and is what the repositories use.
class RepositoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    admin_ = db::Connect(Within(), dsn, "sentrel-test");
    // The process id keeps test processes running at the same time on one machine apart.
    name_ = "servicedb_" + std::to_string(getpid());
    // Removes what an aborted run with the same process id may have left, since CREATE DATABASE
    // fails on an existing name. FORCE ends sessions still connected to it.
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin_->Exec(Within(), "CREATE DATABASE " + name_);
    // Reuses the admin connection's settings with only the database name changed.
    pool_ = db::ConnectConfig(Within(), admin_->Config().WithDatabase(name_));
    pool_->Exec(Within(), db::servicedb::kTestTables);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped before connecting; there is then nothing to drop.
    if (!admin_) return;
    // Closes the test's own connections before their database is dropped. The drop goes through
    // `admin_` because PostgreSQL cannot drop the database a session is connected to.
    pool_.reset();
    admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // A cluster row; `state_age` is an interval text or "" for no current
  // state; the other texts are SQL expressions.
  void AddCluster(const std::string& id, const std::string& project, const std::string& state_age,
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The extra texts are pasted into the statement, so each must start with a comma and both must
    // name the same number of columns. Only the id and the project are bound.
    pool_->Exec(Within(),
                "INSERT INTO kvo_api_provisioning.cluster (pg_cluster_id, project_id" +
                    extra_columns + ") VALUES ($1, $2" + extra_values + ")",
                {id, project});
    // Without this row the left join finds no state, which is how a cluster without a current
    // state is made.
    if (!state_age.empty()) {
      pool_->Exec(Within(),
                  "INSERT INTO kvo_api_provisioning.pg_clusters_current_states VALUES "
                  "($1, 1, now() - $2::interval)",
                  {id, state_age});
    }
  }

  // The cluster query has no ORDER BY, so the ids are sorted to make the comparison stable.
  std::vector<std::string> Ids(const std::vector<Cluster>& clusters) {
    std::vector<std::string> ids;
    for (const auto& c : clusters) ids.push_back(c.cluster_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<db::Pgx> admin_;
  std::unique_ptr<db::Pgx> pool_;
  std::string name_;
};

// Places rows one day to either side of each limit: 59 and 61 days around the 60-day state window,
// 31 and 33 around the 32-day deletion window. The day's margin absorbs small differences between
// the server's now() and the repository's clock.
TEST_F(RepositoriesTest, ClusterWindowsOfStateAndDeletion) {
  AddCluster("fresh", "p1", "1 day");
  AddCluster("state-59d", "p1", "59 days");
  AddCluster("state-61d", "p1", "61 days");
  AddCluster("deleted-31d", "p1", "1 day", ", delete_time", ", now() - interval '31 days'");
  AddCluster("deleted-33d", "p1", "1 day", ", delete_time", ", now() - interval '33 days'");
  AddCluster("no-state", "p1", "");
  PgClustersRepository repo(*pool_);
  // `{}` is the zero time point, so only the two windows apply. "state-61d", "deleted-33d" and
  // "no-state" must be missing.
  EXPECT_THAT(Ids(repo.FindActiveClusters(Within(), {})),
              ElementsAre("deleted-31d", "fresh", "state-59d"));
  // An empty project list restricts nothing.
  EXPECT_THAT(Ids(repo.FindActiveClustersByProjectID(Within(), {}, {})),
              ElementsAre("deleted-31d", "fresh", "state-59d"));
}

TEST_F(RepositoriesTest, LastUpdateMatchesEitherTimeAndProjectsFilter) {
  // Updated lately, state older than the last update.
  AddCluster("updated", "p1", "20 days", ", update_time", ", now() - interval '1 day'");
  // Not updated, but a new state since.
  AddCluster("new-state", "p2", "2 days");
  // Neither.
  AddCluster("unchanged", "p1", "20 days");
  PgClustersRepository repo(*pool_);
  // Ten days lies between the recent times (1 and 2 days) and the old ones (20 days), while 20
  // days is still well inside the state window. Only the last-update condition can therefore tell
  // these rows apart.
  auto since = SystemClock::now() - std::chrono::hours(24 * 10);
  EXPECT_THAT(Ids(repo.FindActiveClusters(Within(), since)), ElementsAre("new-state", "updated"));
  // "new-state" also passes the time condition but belongs to p2, so the project filter must be
  // combined with the OR condition as a whole.
  EXPECT_THAT(Ids(repo.FindActiveClustersByProjectID(Within(), {"p1"}, since)),
              ElementsAre("updated"));
  // p3 has no clusters and simply adds nothing.
  EXPECT_THAT(Ids(repo.FindActiveClustersByProjectID(Within(), {"p2", "p3"}, {})),
              ElementsAre("new-state"));
}

// All the ports are read by one statement, so a failing cast on any of them would lose every row,
// not just its own.
TEST_F(RepositoriesTest, PortsThatAreNoNumberReadAsZeroAndGroupsAndStatesAreJoined) {
  AddCluster("port-empty", "p1", "1 day", ", db_port", ", ''");
  AddCluster("port-x", "p1", "1 day", ", db_port", ", 'x'");
  AddCluster("port-null", "p1", "1 day");
  // Eleven digits: a number, but longer than the nine the pattern admits, so it reads as 0 instead
  // of overflowing the cast.
  AddCluster("port-big", "p1", "1 day", ", db_port", ", '99999999999'");
  AddCluster("grouped", "p1", "1 day",
             ", db_port, pg_cluster_name, instance_ram, private_networking, arch_id, db_svc_name",
             ", '5433', 'Grouped', 4096, true, 'mvk', 'svc.host'");
  // The third value is the group_id the query joins on, so it has to equal the cluster's id.
  pool_->Exec(
      Within(),
      "INSERT INTO kvo_api_provisioning.mvk_clusters VALUES ('m1', 'Group one', 'grouped')");
  PgClustersRepository repo(*pool_);
  std::map<std::string, Cluster> by_id;
  // Keyed by id because the row order is not fixed. The count check below also shows that no
  // cluster was lost to its port.
  for (auto& c : repo.FindActiveClusters(Within(), {})) by_id[c.cluster_id] = c;
  ASSERT_EQ(by_id.size(), 5u);
  for (const char* id : {"port-empty", "port-x", "port-null", "port-big"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(by_id[id].db_port, 0);
    // These clusters have no group row, so the NULLs of the join must arrive as empty strings.
    EXPECT_EQ(by_id[id].mvk_id, "");
    EXPECT_EQ(by_id[id].mvk_name, "");
    EXPECT_EQ(by_id[id].mvk_group_id, "");
  }
  const Cluster& g = by_id["grouped"];
  EXPECT_EQ(g.db_port, 5433);
  EXPECT_EQ(g.cluster_name, "Grouped");
  EXPECT_EQ(g.project_id, "p1");
  EXPECT_EQ(g.instance_ram, 4096);
  EXPECT_TRUE(g.private_networking);
  EXPECT_EQ(g.arch_id, "mvk");
  EXPECT_EQ(g.db_service_name, "svc.host");
  EXPECT_EQ(g.mvk_id, "m1");
  EXPECT_EQ(g.mvk_name, "Group one");
  EXPECT_EQ(g.mvk_group_id, "grouped");
  // `AddCluster` gives every state row the id 1; the name comes from the joined table of states.
  EXPECT_EQ(g.status_id, 1);
  EXPECT_EQ(g.status, "healthy");
  // The query returns no org_id column, so the member keeps its default although the column table
  // lists it.
  EXPECT_EQ(g.org_id, "");
}

// Covers the storage location reads, the two ways a lookup by id can fail, and deletion, all on
// one set of rows.
TEST_F(RepositoriesTest, StorageLocationsCreatedStrictlyAfterAndById) {
  // The creation times are a day apart, so a cut-off can fall exactly on one of them. The id
  // "twice" is inserted two times on purpose, to reach the error for an ambiguous lookup.
  pool_->Exec(Within(), R"sql(
    INSERT INTO sentrel.managed_storage_locations
      (id, created_at, project_id, cloud_provider_id, region_id, prefix, storage_location_id,
       bucket_name) VALUES
      ('a', '2026-01-01T00:00:00Z', 'p1', 'aws', 'eu-1', 'pre/a', 'sl-a', 'bucket-a'),
      ('b', '2026-01-02T00:00:00Z', 'p1', 'aws', 'eu-2', 'pre/b', 'sl-b', 'bucket-b'),
      ('c', '2026-01-03T00:00:00Z', 'p2', 'gcp', 'us-1', 'pre/c', 'sl-c', 'bucket-c'),
      ('twice', '2026-01-03T00:00:00Z', 'p2', 'gcp', 'us-1', 'x', 'x', 'x'),
      ('twice', '2026-01-03T00:00:00Z', 'p2', 'gcp', 'us-1', 'y', 'y', 'y'))sql");
  PgStorageLocationRepository repo(*pool_);
  auto ids = [](const std::vector<ManagedStorageLocation>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // 2026-01-02T00:00:00Z: the row created at that instant is not after it.
  SystemClock::time_point jan2 = SystemClock::from_time_t(1767312000);
  // "b" was created exactly at the cut-off and must be left out; an inclusive comparison would
  // return it.
  EXPECT_THAT(ids(repo.GetCreatedSince(Within(), jan2)), ElementsAre("c", "twice", "twice"));
  EXPECT_THAT(ids(repo.GetCreatedSince(Within(), {})),
              ElementsAre("a", "b", "c", "twice", "twice"));
  EXPECT_THAT(ids(repo.GetCreatedSinceByProjectID(Within(), {"p1"}, {})), ElementsAre("a", "b"));
  // us-1 exists only under p2, so for p1 it matches nothing: project and region must both fit.
  EXPECT_THAT(ids(repo.GetByProjectIDAndRegionIDs(Within(), "p1", {"eu-2", "us-1"})),
              ElementsAre("b"));
  EXPECT_THAT(ids(repo.GetByProjectID(Within(), "p2")), ElementsAre("c", "twice", "twice"));

  ManagedStorageLocation got;
  repo.GetByID(Within(), "p1", "b", got);
  EXPECT_EQ(got.bucket_name, "bucket-b");
  EXPECT_EQ(got.prefix, "pre/b");
  EXPECT_EQ(got.created_at, db::Timestamp(std::chrono::seconds(1767312000)));
  struct Case {
    const char* project;
    const char* id;
    const char* error;
  };
  // "c" exists, but under p2, so looking it up for p1 must count as not found. The second case has
  // the right project and two matching rows.
  for (const Case& c : {Case{"p1", "c", "no ManagedStorageLocations found"},
                        Case{"p2", "twice", "multiple ManagedStorageLocations found"}}) {
    // Dirties the output first; otherwise the check that a failed lookup resets it would pass on
    // an object that was never touched.
    got.bucket_name = "left over";
    try {
      repo.GetByID(Within(), c.project, c.id, got);
      // Records a failure without throwing, so the catch below does not swallow it.
      ADD_FAILURE() << "found " << c.id;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // On both errors the caller's record must end up equal to a default one, with neither the old
    // value nor the first of two matches in it.
    EXPECT_EQ(got, ManagedStorageLocation{});
  }

  repo.Delete(Within(), "a");
  repo.Delete(Within(), "a");  // gone already: no error
  // Only "a" is gone; the project's other location stays.
  EXPECT_THAT(ids(repo.GetByProjectID(Within(), "p1")), ElementsAre("b"));
}

TEST_F(RepositoriesTest, SaveReturnsTheGeneratedIdAndWritesNothingForNoRecord) {
  PgStorageLocationRepository repo(*pool_);
  // A null record is accepted and answered with an empty id; the next check shows that no row was
  // written either.
  EXPECT_EQ(repo.Save(Within(), nullptr), "");
  EXPECT_THAT(repo.Get(Within()), IsEmpty());
  ManagedStorageLocation l;
  // Set to show that the caller's id is not used: this text has 7 characters, the returned id must
  // have 36.
  l.id = "ignored";
  l.project_id = "p1";
  l.cloud_provider_id = "aws";
  l.region_id = "eu-1";
  l.prefix = "pre";
  l.storage_location_id = "sl-1";
  l.bucket_name = "bucket";
  std::string id = repo.Save(Within(), &l);
  EXPECT_EQ(id.size(), 36u) << id;
  ManagedStorageLocation got;
  // Reads back by the returned id, which proves that it is the id stored with the row and not
  // merely a well-formed one.
  repo.GetByID(Within(), "p1", id, got);
  EXPECT_EQ(got.storage_location_id, "sl-1");
  EXPECT_EQ(got.bucket_name, "bucket");
  EXPECT_EQ(got.region_id, "eu-1");
}

TEST_F(RepositoriesTest, ProjectsAWSEnabledUpsertAndEmptyListWithoutStatement) {
  // One row per way a list can lack elements: an empty array, one NULL, both NULL. Only "both" has
  // an element in each list.
  pool_->Exec(Within(), R"sql(
    INSERT INTO sentrel.projects VALUES
      ('both', '{eu-1}', '{rds,s3}'), ('no-services', '{eu-1}', '{}'),
      ('null-regions', NULL, '{rds}'), ('none', NULL, NULL))sql");
  PgProjectsRepository repo(*pool_);
  EXPECT_THAT(repo.FindAWSEnabled(Within()),
              ElementsAre(Project{"both", {{"eu-1"}, {"rds", "s3"}}}));
  // The unfiltered read returns all four, so NULL lists must convert to empty vectors instead of
  // failing the scan.
  EXPECT_EQ(repo.Find(Within()).size(), 4u);

  // Takes the conflict branch: {eu-1} is replaced by the two new regions, not extended. The call
  // after it takes the insert branch.
  repo.UpdateAWSSettings(Within(), "no-services", {{"us-1", "us-2"}, {"rds"}});
  repo.UpdateAWSSettings(Within(), "new", {{"ap-1"}, {"s3"}});
  EXPECT_THAT(repo.FindByProjectID(Within(), {"no-services", "new"}),
              UnorderedElementsAre(Project{"no-services", {{"us-1", "us-2"}, {"rds"}}},
                                   Project{"new", {{"ap-1"}, {"s3"}}}));
  // Four rows plus "new"; the update of "no-services" must not have added a second row.
  EXPECT_EQ(repo.Find(Within()).size(), 5u);

  // Counts connections taken from the pool. An unchanged count proves that the empty list was
  // answered without reaching the database, which an empty result alone would not show.
  int64_t before = pool_->Stat().acquire_count;
  EXPECT_THAT(repo.FindByProjectID(Within(), {}), IsEmpty());
  EXPECT_EQ(pool_->Stat().acquire_count, before);
}

}  // namespace
}  // namespace sentrel::db::servicedb
