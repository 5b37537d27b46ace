// A database of the test's own with the estate table and the usage view.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "carried/db/estate/repository.h"
#include "db/connect.h"
#include "testing/db/estate_tables.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::db::estate {

// Each test gets a fresh database: SetUp creates it through `admin_`, and `pool_` and `repo_` work
// inside it, so rows never leak between tests.
class EstateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    static std::atomic<int> counter{0};
    admin_ = Connect(sentrel::testing::Within(std::chrono::seconds(30)), dsn, "sentrel-test");
    // The process id keeps parallel test binaries apart and the counter the tests within one:
    // process 4321 makes estate_4321_0, then estate_4321_1. Such names need no quoting in SQL.
    name_ = "estate_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_->Exec(sentrel::testing::Within(std::chrono::seconds(30)), "CREATE DATABASE " + name_);
    pool_ = ConnectConfig(sentrel::testing::Within(std::chrono::seconds(30)),
                          admin_->Config().WithDatabase(name_));
    pool_->Exec(sentrel::testing::Within(std::chrono::seconds(30)), kEstateTestTable);
    // Runs after the estate table's script, which creates the schema `sentrel` that the view goes
    // into.
    pool_->Exec(sentrel::testing::Within(std::chrono::seconds(30)), R"sql(
      CREATE TABLE public.core_counts (
        id bigserial PRIMARY KEY, project_id text, estate_id text, estate_name text,
        estate_type text, csp text, architecture text, region_id text, cores int, nodes int,
        created_at timestamptz NOT NULL);
      CREATE VIEW sentrel.estates_with_cores AS SELECT * FROM public.core_counts;)sql");
    repo_ = std::make_unique<Repository>(*pool_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early; without an admin connection no database was
    // created.
    if (!admin_) return;
    // The repository was built on `*pool_`, so it goes first.
    repo_.reset();
    pool_.reset();
    // A database cannot be dropped from a session connected to it, hence the admin connection;
    // FORCE ends sessions still open there.
    admin_->Exec(sentrel::testing::Within(std::chrono::seconds(30)),
                 "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // A row with a chosen age (seconds before now); returns its id.
  int64_t Insert(const std::string& project, const std::string& resource, const std::string& type,
                 int age_seconds, const std::vector<std::string>& tags, bool active,
                 const std::string& metadata_json = "{}") {
    // The server's clock sets the time: an age of 60 is one minute ago, and a larger age means an
    // older row.
    int64_t id = 0;
    pool_
        ->QueryRow(sentrel::testing::Within(std::chrono::seconds(30)),
                   "INSERT INTO sentrel.estate (ingestion_id, project_id, created_at, type, "
                   "resource_id, tags, active, metadata) VALUES (1, $1, now() - make_interval("
                   "secs => $2::int), $3, $4, $5::text[], $6::bool, $7::jsonb) RETURNING id",
                   {project, age_seconds, type, resource, tags, active, metadata_json})
        .Scan(id);
    return id;
  }

  std::unique_ptr<Pgx> admin_;
  std::unique_ptr<Pgx> pool_;
  std::unique_ptr<Repository> repo_;
  std::string name_;
};

// Resource ids of the rows, sorted.
inline std::vector<std::string> EstateIds(const std::vector<Resource>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.resource_id);
  // Sorted so that tests can compare without relying on row order; duplicates are kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace sentrel::db::estate
