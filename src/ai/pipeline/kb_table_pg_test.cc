/*
 * Runs validateKBTableName and queryExists against a live PostgreSQL server. The first test builds
 * a database whose tables differ in registration and in the pipeline role's grants, then compares
 * the error text for a list of names over the agent's connection, not over the superuser's that
 * created them. The second test checks the two answers of queryExists and that server and build
 * errors come through it.
 */
#include <gtest/gtest.h>

#include "ai/pipeline/errors.h"
#include "ai/pipeline/kb_table.h"
#include "db/errors.h"
#include "testing/ai/pg_fixture.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::ai::pipeline {
namespace {

namespace pb = sentr::model;
using ai::testing::MimicCluster;
using namespace std::chrono_literals;
using sentrel::testing::Within;

// The chunk step comes first, so the table name has to be found in a step that is not the first
// one.
pb::MNEXPipelineConfiguration KBTableConfig(const std::string& kb_table_name) {
  pb::MNEXPipelineConfiguration c;
  c.set_name("p");
  c.add_steps()->mutable_chunk();
  pb::MNEXKnowledgeBaseStep* kb = c.add_steps()->mutable_knowledge_base();
  kb->set_data_format(pb::MNEX_PIPELINE_DATA_FORMAT_TEXT);
  kb->set_kb_table_name(kb_table_name);
  return c;
}

std::string KBTableError(db::Querier& conn, const std::string& name) {
  try {
    validateKBTableName(Within(30s), conn, KBTableConfig(name));
  } catch (const std::exception& e) {
    // The prefix is added by error type, so an expected text that carries it tests the type as
    // well as the words. A name that passes gives "".
    return IsKBTableNotFoundError(e) ? "not a knowledge base: " + std::string(e.what()) : e.what();
  }
  return "";
}

TEST(KBTablePgTest, OnlyARegisteredTableThePipelineRoleMayFillPasses) {
  MimicCluster& c = MimicCluster::Get();
  c.CreateDatabase("kb_tables", "7.3.2");
  // The refused tables here lack one thing each: kb_unregistered has both grants but no registry
  // row, kb_select_only has a row but no INSERT. The table secret.kb is registered, but its schema
  // grants no USAGE to the pipeline role.
  c.Superuser("kb_tables")
      ->Exec(Within(30s),
             "CREATE TABLE public.kb_ok (id int);"
             "CREATE TABLE public.kb_unregistered (id int);"
             "CREATE TABLE public.kb_select_only (id int);"
             "CREATE SCHEMA \"Odd-Schema\";"
             "CREATE TABLE \"Odd-Schema\".\"My KB\" (id int);"
             "CREATE SCHEMA secret;"
             "CREATE TABLE secret.kb (id int);"
             "GRANT SELECT, INSERT ON public.kb_ok, public.kb_unregistered TO visual_pipeline_user;"
             "GRANT SELECT ON public.kb_select_only TO visual_pipeline_user;"
             "GRANT USAGE ON SCHEMA \"Odd-Schema\" TO visual_pipeline_user;"
             "GRANT SELECT, INSERT ON \"Odd-Schema\".\"My KB\" TO visual_pipeline_user;"
             "INSERT INTO mnex.knowledge_base_registry (name, vector_schema, vector_table) VALUES"
             "  ('ok', 'public', 'kb_ok'), ('select_only', 'public', 'kb_select_only'),"
             "  ('odd', 'Odd-Schema', 'My KB'), ('secret', 'secret', 'kb')");
  auto agent = c.Agent("kb_tables", "kb table test");

  // {0} stands for the name without its outer blanks: " kb_select_only" must be reported as
  // "kb_select_only". The text is built at run time, hence fmt::runtime below.
  const std::string kNotKB =
      "not a knowledge base: kb_table_name \"{0}\" is not a registered knowledge base or "
      "visual_pipeline_user may not have SELECT and INSERT permissions on kb_table_name {0}";
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kb_ok", ""},
      {"  public.kb_ok ", ""},
      {"\"Odd-Schema\".\"My KB\"", ""},
      {"   ", ""},  // no table named: nothing to test
      {"kb_unregistered", fmt::format(fmt::runtime(kNotKB), "kb_unregistered")},
      {"no_such_table", fmt::format(fmt::runtime(kNotKB), "no_such_table")},
      {" kb_select_only", fmt::format(fmt::runtime(kNotKB), "kb_select_only")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(KBTableError(*agent, k.name), k.error) << k.name;
  }

  // The agent's role may not look into the schema: resolving fails.
  std::string error = KBTableError(*agent, "secret.kb");
  // rfind from position 0 can match only at the start, so this is a prefix test; the server's own
  // cause follows the prefix.
  EXPECT_EQ(error.rfind("failed to resolve relation schema for \"secret.kb\": ", 0), 0u) << error;
  EXPECT_NE(error.find("permission denied"), std::string::npos) << error;
}

TEST(QueryExistsPgTest, ARowIsTrueNoRowIsFalseAndFailuresPassThrough) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  auto pool = db::Connect(Within(30s), dsn, "query exists test");
  auto roles = [](const std::string& name) {
    return db::SelectBuilder().Columns({"1"}).From("pg_roles").Where("rolname = ?", {name});
  };
  // pg_monitor is a role PostgreSQL ships with, so the true case needs no set-up.
  EXPECT_TRUE(queryExists(Within(30s), *pool, roles("pg_monitor")));
  EXPECT_FALSE(queryExists(Within(30s), *pool, roles("no such role")));
  try {
    // 42P01 is the SQLSTATE for an undefined table; the caller can read it because the error
    // arrives as a db::PgError.
    queryExists(Within(30s), *pool, db::SelectBuilder().Columns({"1"}).From("no_such_table"));
    ADD_FAILURE() << "no error";
  } catch (const db::PgError& e) {
    EXPECT_EQ(e.code(), "42P01");
  }
  try {
    // Without columns the builder itself refuses, and the expected text names building as the step
    // that failed.
    queryExists(Within(30s), *pool, db::SelectBuilder().From("pg_roles"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to build query: select statement must have at least one column");
  }
}

}  // namespace
}  // namespace sentrel::ai::pipeline
