/*
 * Runs the estate repository against a Postgres database that the EstateDbTest fixture supplies as
 * `repo_` and `pool_`. A test either writes through the repository and reads back, or seeds rows
 * with `Insert`, whose fourth argument is the row's age in seconds, and checks which row a read
 * picks. Raw SQL through `pool_` reaches what the repository does not offer: the stored text,
 * extra constraints, a dropped schema and usage counts. The last test uses no fixture and looks
 * only at the metrics registry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/errors.h"
#include "kvo-api-sentrel/kvo_api_sentrel.pb.h"
#include "metrics/default_registry.h"
#include "testing/db/estate_test_db.h"
#include "testing/within.h"

namespace sentrel::db::estate {
namespace {

using namespace std::chrono_literals;
using testing::Within;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using RepositoryTest = EstateDbTest;

// Fills the seven written fields and leaves `id` and `created_at` at their defaults, since a read
// takes those two from the stored row. The metadata mixes plain strings with an enum so that both
// JSON encodings are exercised.
Resource PostgresItem(const std::string& resource_id, std::vector<std::string> tags) {
  Resource r;
  r.ingestion_id = 7;
  r.project_id = "p1";
  r.type = "onprem/postgres-db";
  r.resource_id = resource_id;
  r.tags = std::move(tags);
  r.active = true;
  auto* pg = r.metadata.message.mutable_on_prem_postgresql_metadata();
  pg->set_db_host("db.local");
  pg->set_pg_version("16.4");
  pg->set_migration_status(::sentrel_ingest::v1::IN_PROGRESS);
  return r;
}

// An empty tag list and a filled one go in the same batch, so both array forms pass through COPY.
TEST_F(RepositoryTest, SaveAllRoundTripsInCanonicalJson) {
  repo_->SaveAll(Within(30s), {PostgresItem("r1", {}), PostgresItem("r2", {"a", "b"})});

  Resource r1 = repo_->GetEstate(Within(30s), "p1", "r1");
  EXPECT_THAT(r1.tags, IsEmpty());
  EXPECT_EQ(r1.ingestion_id, 7);
  EXPECT_TRUE(r1.active);
  // The item was saved with id 0, so a positive id can only come from the database.
  EXPECT_GT(r1.id, 0);
  EXPECT_EQ(r1.metadata.message.SerializeAsString(),
            PostgresItem("r1", {}).metadata.message.SerializeAsString());
  EXPECT_THAT(repo_->GetEstate(Within(30s), "p1", "r2").tags, ElementsAre("a", "b"));

  std::string stored;
  pool_->QueryRow(Within(30s), "SELECT metadata::text FROM sentrel.estate WHERE resource_id = 'r1'")
      .Scan(stored);
  // The canonical form uses lowerCamelCase member names and enumerator names instead of numbers.
  // PatchMigrationStatus edits the same members by these names, so a change of form would break it
  // too. The space after each colon is part of the match.
  EXPECT_THAT(stored, HasSubstr("\"onPremPostgresqlMetadata\""));
  EXPECT_THAT(stored, HasSubstr("\"pgVersion\": \"16.4\""));
  EXPECT_THAT(stored, HasSubstr("\"migrationStatus\": \"IN_PROGRESS\""));
}

// With the schema dropped, a statement that touches the table must fail. The empty batch and the
// null item pass quietly, which shows they return before reaching it; the real item then fails
// with PgError, which shows the drop took effect.
TEST_F(RepositoryTest, SaveAllOfNothingSendsNothingAndFailuresRollBack) {
  pool_->Exec(Within(30s), "DROP SCHEMA sentrel CASCADE");
  repo_->SaveAll(Within(30s), {});
  repo_->Save(Within(30s), nullptr);
  Resource r = PostgresItem("r1", {});
  EXPECT_THROW(repo_->Save(Within(30s), &r), PgError);
}

TEST_F(RepositoryTest, SaveAllIsOneTransaction) {
  // The second row breaks a check: neither row may stay.
  pool_->Exec(Within(30s),
              "ALTER TABLE sentrel.estate ADD CONSTRAINT no_bad CHECK (resource_id <> 'bad')");
  // The good row comes first, so it has already been sent when the check refuses the second one.
  // In the opposite order the test could pass without any rollback.
  EXPECT_THROW(repo_->SaveAll(Within(30s), {PostgresItem("ok", {}), PostgresItem("bad", {})}),
               PgError);
  EXPECT_THROW(repo_->GetEstate(Within(30s), "p1", "ok"), NoRowsError);
}

// Keeps two failures apart: a row that exists but cannot be decoded is a ScanError, while a
// missing row is a NoRowsError. An unknown member counts as undecodable here, unlike in the schema
// repository, which ignores unknown members.
TEST_F(RepositoryTest, UnreadableMetadataFailsTheRead) {
  Insert("p1", "r1", "onprem/postgres-db", 0, {}, true, R"({"noSuchMember": 1})");
  EXPECT_THROW(repo_->GetEstate(Within(30s), "p1", "r1"), ScanError);
  EXPECT_THROW(repo_->GetEstate(Within(30s), "p1", "missing"), NoRowsError);
  // Calls ScanField directly with a hand-made null field, so the exact message can be checked
  // without storing a NULL.
  Resource row;
  FieldView null_field;
  null_field.null = true;
  try {
    ScanField(null_field, row.metadata);
    FAIL() << "NULL accepted";
  } catch (const ScanError& e) {
    EXPECT_STREQ(e.what(), "unsupported column type for metadata: <nil>");
  }
}

// The rows are 60 and 0 minutes old and `at` lies 30 minutes back, so only the older row falls
// inside the window. With a tolerance of 10 minutes the window runs from 40 to 30 minutes ago and
// misses both.
TEST_F(RepositoryTest, GetWindowReturnsTheNewestRowInsideIt) {
  int64_t old_id = Insert("p1", "r1", "k8s/cluster", 3600, {}, true);
  Insert("p1", "r1", "k8s/cluster", 0, {}, true);
  // The clock may tick finer than microseconds, and such a time point does not convert implicitly
  // to a coarser one, hence the cast.
  auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() - std::chrono::minutes(30));
  auto rows = repo_->Get(Within(30s), {"p1"}, {}, at, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, old_id);
  // A tolerance that starts after the old row leaves nothing.
  EXPECT_THAT(repo_->Get(Within(30s), {"p1"}, {}, at, std::chrono::minutes(10)), IsEmpty());
  // Without a point in time the newest row wins.
  auto now_rows = repo_->Get(Within(30s), {"p1"}, {}, std::nullopt, std::nullopt);
  ASSERT_EQ(now_rows.size(), 1u);
  EXPECT_NE(now_rows[0].id, old_id);
}

// The same filter {"a"} gives different answers: GetCurrent compares the whole list, so {"a", "b"}
// does not match, while Get accepts a row that shares at least one tag.
TEST_F(RepositoryTest, TagsEqualForCurrentAndSharedForGet) {
  Insert("p1", "ab", "k8s/cluster", 0, {"a", "b"}, true);
  Insert("p1", "a", "k8s/cluster", 0, {"a"}, true);
  Insert("p1", "c", "k8s/cluster", 0, {"c"}, true);
  EXPECT_THAT(
      EstateIds(repo_->GetCurrent(Within(30s), ProjectScope({"p1"}), {"a"}, {}, std::nullopt)),
      ElementsAre("a"));
  EXPECT_THAT(EstateIds(repo_->Get(Within(30s), {"p1"}, {"a"}, std::nullopt, std::nullopt)),
              ElementsAre("a", "ab"));
}

// An empty project list must mean no projects, never all of them; covering everything takes an
// explicit ProjectScope::All(). The inactive row "gone" stays out even then.
TEST_F(RepositoryTest, ProjectScopes) {
  Insert("p1", "r1", "k8s/cluster", 0, {}, true);
  Insert("p2", "r2", "onprem/oracle", 0, {}, true);
  Insert("p2", "gone", "onprem/oracle", 0, {}, false);
  EXPECT_THAT(repo_->Get(Within(30s), {}, {}, std::nullopt, std::nullopt), IsEmpty());
  EXPECT_THAT(repo_->GetCurrent(Within(30s), ProjectScope{}, {}, {}, std::nullopt), IsEmpty());
  EXPECT_THAT(EstateIds(repo_->GetCurrent(Within(30s), ProjectScope::All(), {}, {}, std::nullopt)),
              ElementsAre("r1", "r2"));
  EXPECT_THAT(EstateIds(repo_->GetCurrent(Within(30s), ProjectScope::All(), {}, {"onprem/oracle"},
                                          std::chrono::minutes(5))),
              ElementsAre("r2"));
}

// The two reads treat inactive rows differently, and the seeded rows are chosen to show it.
TEST_F(RepositoryTest, ClusterResourcesAndMVKGroupComponents) {
  const std::string member = R"({"onPremPostgresqlMetadata": {"clusterId": "c1"}})";
  // The newest row of n1 is inactive, yet the 60-second-old active one is expected. Inactive rows
  // must therefore be dropped before the latest is picked; the other order would lose n1
  // altogether.
  int64_t active_id = Insert("p1", "n1", "onprem/postgres-db", 60, {}, true, member);
  Insert("p1", "n1", "onprem/postgres-db", 0, {}, false, member);
  Insert("p1", "n2", "onprem/postgres-db", 0, {}, true,
         R"({"onPremPostgresqlMetadata": {"clusterId": "other"}})");
  // Two hours old against a tolerance of one hour, so it is left out although its cluster matches.
  Insert("p1", "stale", "onprem/postgres-db", 7200, {}, true, member);
  auto rows = repo_->GetClusterResources(Within(30s), "p1", "c1", std::chrono::hours(1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, active_id);

  const std::string group = R"({"applianceClusterMetadata": {"clusterId": "g1"}})";
  // Only m1 has both the right project and the right type, and it is returned although inactive:
  // this read does not filter on `active`. m2 fails on type and m3 on project.
  Insert("p1", "m1", "k8s/mvkgroup", 0, {}, false, group);
  Insert("p1", "m2", "k8s/cluster", 0, {}, true, group);
  Insert("p2", "m3", "k8s/mvkgroup", 0, {}, true, group);
  EXPECT_THAT(
      EstateIds(repo_->GetMVKGroupComponents(Within(30s), "p1", "g1", std::chrono::hours(1))),
      ElementsAre("m1"));
}

// A caller pages by passing back each token until it receives 0, which comes only with an empty
// page. The last filled page still carries a non-zero token, so one more call is needed to learn
// that the report has ended.
TEST_F(RepositoryTest, UsagePagesEndWithTokenZero) {
  // The rows get ids 1 to 4 in this order. In a three-hour window e1 is represented by its newer
  // row, id 2 with 8 cores, e2 by id 3, and e3 is a day old and drops out. The NULL csp must read
  // as an empty string.
  pool_->Exec(Within(30s), R"sql(
    INSERT INTO public.core_counts (project_id, estate_id, estate_name, estate_type, csp,
      architecture, region_id, cores, nodes, created_at) VALUES
    ('p1', 'e1', 'one', 'k8s/cluster', 'aws', 'psr', 'eu', 4, 2, now() - interval '2 hours'),
    ('p1', 'e1', 'one', 'k8s/cluster', 'aws', 'psr', 'eu', 8, 3, now() - interval '1 hour'),
    ('p1', 'e2', 'two', 'k8s/cluster', NULL, 'mvk', 'us', 2, 1, now() - interval '1 hour'),
    ('p1', 'e3', 'three', 'k8s/cluster', 'gcp', 'mvk', 'us', 2, 1, now() - interval '1 day'))sql");
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto start = now - std::chrono::hours(3);
  UsagePage all = repo_->GetUsages(Within(30s), start, now, 0, 0);
  ASSERT_EQ(all.usages.size(), 2u);
  EXPECT_EQ(all.usages[0].estate_id(), "e1");
  EXPECT_EQ(all.usages[0].cores(), 8);
  EXPECT_EQ(all.usages[1].csp(), "");
  // The token is the id of the last row returned, here that of e2, and not a row count or page
  // number.
  EXPECT_EQ(all.next_page_token, 3);
  EXPECT_THAT(repo_->GetUsages(Within(30s), start, now, 0, all.next_page_token).usages, IsEmpty());
  EXPECT_EQ(repo_->GetUsages(Within(30s), start, now, 0, all.next_page_token).next_page_token, 0);

  // With one row per page the first token is 2, the id of e1's newer row, so the second page
  // resumes after it at e2.
  UsagePage first = repo_->GetUsages(Within(30s), start, now, 1, 0);
  ASSERT_EQ(first.usages.size(), 1u);
  UsagePage second = repo_->GetUsages(Within(30s), start, now, 1, first.next_page_token);
  ASSERT_EQ(second.usages.size(), 1u);
  EXPECT_EQ(second.usages[0].estate_id(), "e2");
}

// Four cases: an older row beside a newer one, a status that is already set, a document without
// the Postgres member, and a resource with no row at all.
TEST_F(RepositoryTest, PatchMigrationStatus) {
  Insert("p1", "pg", "onprem/postgres-db", 60, {}, true, R"({"onPremPostgresqlMetadata": {}})");
  Insert("p1", "pg", "onprem/postgres-db", 0, {}, true,
         R"({"onPremPostgresqlMetadata": {"dbHost": "h"}})");
  Insert("p1", "ora", "onprem/oracle", 0, {}, true,
         R"({"onPremOracleMetadata": {"migrationStatus": "PLANNING"}})");
  Insert("p1", "bare", "onprem/postgres-db", 0, {}, true, R"({"onPremHostMetadata": {}})");

  repo_->PatchMigrationStatus(Within(30s), "p1", "pg", "IN_PROGRESS", kDatabaseTypePostgres);
  repo_->PatchMigrationStatus(Within(30s), "p1", "ora", "DONE", kDatabaseTypeOracle);
  // Neither of the next two calls may throw: a document without the matching member stays as it
  // is, and an unknown resource is no error.
  repo_->PatchMigrationStatus(Within(30s), "p1", "bare", "DONE", kDatabaseTypePostgres);
  repo_->PatchMigrationStatus(Within(30s), "p1", "nothing", "DONE", kDatabaseTypePostgres);

  // Ordering by id gives the rows in insertion order. Four rows in the result also prove that a
  // patch edits the newest row in place instead of adding one, and that the older "pg" row is
  // untouched.
  Rows rows = pool_->Query(Within(30s),
                           "SELECT resource_id, metadata::text FROM sentrel.estate ORDER BY id");
  std::vector<std::string> got;
  while (rows.Next()) {
    std::string id, doc;
    rows.Scan(id, doc);
    got.push_back(id + " " + doc);
  }
  EXPECT_THAT(got, ElementsAre("pg {\"onPremPostgresqlMetadata\": {}}",
                               "pg {\"onPremPostgresqlMetadata\": {\"dbHost\": \"h\", "
                               "\"migrationStatus\": \"IN_PROGRESS\"}}",
                               "ora {\"onPremOracleMetadata\": {\"migrationStatus\": \"DONE\"}}",
                               "bare {\"onPremHostMetadata\": {}}"));
}

// The type is derived from the resource's `type` column, so the rows need no particular metadata.
// A resource of another kind is an error that names the type, and the project must match as well
// as the resource.
TEST_F(RepositoryTest, IdentifyDatabaseType) {
  Insert("p1", "pg", "onprem/postgres-db", 0, {}, true);
  Insert("p1", "ora", "onprem/oracle", 0, {}, true);
  Insert("p1", "k8s", "k8s/cluster", 0, {}, true);
  EXPECT_EQ(repo_->IdentifyDatabaseType(Within(30s), "p1", "pg"), "postgresql");
  EXPECT_EQ(repo_->IdentifyDatabaseType(Within(30s), "p1", "ora"), "oracle");
  try {
    repo_->IdentifyDatabaseType(Within(30s), "p1", "k8s");
    FAIL() << "k8s/cluster accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown database type: k8s/cluster");
  }
  EXPECT_THROW(repo_->IdentifyDatabaseType(Within(30s), "p2", "pg"), NoRowsError);
}

// The gauge must be present in the registry without a call from this test. The `found` flag
// matters because a missing family would otherwise skip every check in the loop and pass.
TEST(EstateMetricsTest, SaveAllGaugeIsRegisteredAtZero) {
  bool found = false;
  for (const auto& family : metrics::DefaultRegistry().Gather().families) {
    if (family.name != "kvo_sentrel_ingestion_estate_repo_save_all_time_per_cycle_nanoseconds") {
      continue;
    }
    found = true;
    ASSERT_EQ(family.metrics.size(), 1u);
    EXPECT_EQ(family.metrics[0].value, 0);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace sentrel::db::estate
