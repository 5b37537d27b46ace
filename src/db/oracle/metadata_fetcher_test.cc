#include "db/oracle/metadata_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "testing/fake_oracle_handle.h"

namespace sentrel::db::oracle {
namespace {

using platform::sql::Row;
using ::testing::ElementsAre;
using testing::FakeOracleHandle;
using ::testing::HasSubstr;
using ::testing::Not;

const Context kBg = Context::Background();

TEST(OracleVersionTest, PartsAndErrors) {
  EXPECT_EQ(ParseVersionInfo("19.3.0.0.0"), (VersionInfo{{19, 3, 0, 0, 0}}));
  EXPECT_EQ(ParseVersionInfo("12.2"), (VersionInfo{{12, 2, 0, 0, 0}}));
  EXPECT_EQ(ParseVersionInfo("23.4.0.24.5.9"), (VersionInfo{{23, 4, 0, 24, 5}}));
  try {
    ParseVersionInfo("19.x3.0");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("error parsing version part #2 ('x3')"));
  }

  FakeOracleHandle db;
  db.On("V$INSTANCE", {{"19.3.0.0.0"}});
  EXPECT_EQ(MetadataFetcher(db).Version(kBg), "19");
}

TEST(OracleDatabaseNameTest, ByVersionAndContainer) {
  struct Case {
    std::string version;
    std::string container;  // empty: not asked
    std::string want;
  };
  const Case cases[] = {
      {"11.2.0.4.0", "", "ORCL"},
      {"19.3.0.0.0", "SALESPDB", "SALESPDB"},
      {"19.3.0.0.0", "CDB$ROOT", "ORCL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.container);
    FakeOracleHandle db;
    db.On("V$INSTANCE", {{c.version}}).On("CON_NAME", {{c.container}}).On("v$database", {{"ORCL"}});
    EXPECT_EQ(MetadataFetcher(db).DatabaseName(kBg), c.want);
    bool asked_container = false;
    for (const auto& call : db.calls())
      asked_container |= call.statement.find("CON_NAME") != std::string::npos;
    EXPECT_EQ(asked_container, !c.container.empty());
  }
  FakeOracleHandle broken;
  broken.Fail("V$INSTANCE", "ORA-00942: table or view does not exist");
  try {
    MetadataFetcher(broken).DatabaseName(kBg);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to get Oracle version: ORA-00942"));
  }
}

TEST(OracleNumbersTest, SizeCoresAndCounts) {
  FakeOracleHandle db;
  db.On("dba_data_files", {{"12345.67"}})
      .On("cpu_count", {{"16"}})
      .On("V$SQL WHERE (UPPER", {{"420"}})
      .On("OVER", {{"17"}})
      .On("BLOB", {{"3"}})
      .On("to_char(COUNT(*)) FROM dba_source", {{"9876"}});
  MetadataFetcher f(db);
  EXPECT_DOUBLE_EQ(f.SizeGB(kBg), 12345.67);
  EXPECT_FLOAT_EQ(f.CoreCount(kBg), 16.0f);
  EXPECT_EQ(f.CountSQL(kBg, {}), 420);
  EXPECT_EQ(f.CountAggregateQueries(kBg, {}), 17);
  EXPECT_EQ(f.CountLargeObjects(kBg, {"APP"}), 3);
  EXPECT_EQ(f.CountPLSQL(kBg, {"APP"}), 9876);
  // The size is formatted wide and with "." whatever the session's NLS.
  const std::string size_sql = db.calls().at(0).statement;
  EXPECT_THAT(size_sql, HasSubstr("NLS_NUMERIC_CHARACTERS=''.,''"));
  EXPECT_THAT(size_sql, Not(HasSubstr("'fm9999D00'")));
  // The work tables are left out of the large-object count.
  for (const char* t : kWorkTables) EXPECT_THAT(db.calls().at(4).statement, HasSubstr(t));
}

TEST(OracleNumbersTest, BadValuesAreErrors) {
  struct Case {
    std::vector<Row> rows;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no rows in result set"},
      {{{std::nullopt}}, "NULL"},
      {{{"#########"}}, "parsing \"#########\""},
      {{{"12,5"}}, "parsing \"12,5\""},
  };
  for (const Case& c : cases) {
    FakeOracleHandle db;
    db.On("dba_data_files", c.rows);
    try {
      MetadataFetcher(db).SizeGB(kBg);
      FAIL();
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  FakeOracleHandle db;
  db.On("ALL_PART_TABLES", {{"RANGE", "4"}, {"HASH", "x"}});
  EXPECT_THROW(MetadataFetcher(db).PartitionTypesUsed(kBg, {"APP"}), Error);
}

TEST(OracleSchemaFiltersTest, NamesAreBoundOrQuotedAndEscaped) {
  FakeOracleHandle db;
  db.On("V$SQL", {{"1"}});
  MetadataFetcher f(db);
  f.CountSQL(kBg, {"APP_X", "O'Brien%"});
  f.CountAggregateQueries(kBg, {"APP_X"});
  const auto calls = db.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].statement, HasSubstr("parsing_schema_name IN (?, ?)"));
  EXPECT_EQ(calls[0].binds, (platform::sql::Binds{"APP_X", "O'Brien%"}));
  // "_" and "%" stay literal, the quote is doubled and cannot end the literal.
  EXPECT_THAT(calls[0].statement, HasSubstr("LIKE '%APP\\_X.%' ESCAPE '\\'"));
  EXPECT_THAT(calls[0].statement, HasSubstr("LIKE '%O''BRIEN\\%.%' ESCAPE '\\'"));
  EXPECT_THAT(calls[1].statement, HasSubstr("LIKE '%APP\\_X.%' ESCAPE '\\'"));
  EXPECT_EQ(LikeLiteralBody("a\\b"), "a\\\\b");
}

TEST(OracleListsTest, FeaturesPartitionsPackagesProcedures) {
  FakeOracleHandle db;
  db.On("dba_feature_usage_statistics",
        {{"Automatic Workload Repository"}, {"Partitioning (user)"}})
      .On("ALL_PART_TABLES", {{"RANGE", "4"}, {"LIST", "1"}})
      .On("REGEXP_REPLACE(LOWER(text)", {{"dbms_lock.sleep(1);\n"}, {"dbms_lock.sleep(1);\n"}})
      .On("AS\\s+LANGUAGE", {{"APP", "HASHER", "JAVA"}, {"APP", "ZIP", "C"}});
  MetadataFetcher f(db);
  EXPECT_THAT(f.FeaturesUsed(kBg),
              ElementsAre("Automatic_Workload_Repository", "Partitioning__user_"));
  EXPECT_EQ(f.PartitionTypesUsed(kBg, {"APP"}),
            (std::map<std::string, int64_t>{{"RANGE", 4}, {"LIST", 1}}));
  EXPECT_THAT(f.PackagesUsed(kBg, {"APP", "O'X"}),
              ElementsAre("dbms_lock.sleep(1);\n", "dbms_lock.sleep(1);\n"));
  const auto procs = f.NonPLSQLStoredProcedures(kBg, {"APP"});
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].procedure_name(), "HASHER");
  EXPECT_EQ(procs[0].language(), "JAVA");
  const auto calls = db.calls();
  EXPECT_EQ(calls[2].binds, (platform::sql::Binds{"APP", "O'X"}));
  EXPECT_THAT(calls[2].statement, Not(HasSubstr("O'X")));

  // Empty schema lists run nothing where an empty answer is right, and are
  // refused where the statement needs names.
  FakeOracleHandle none;
  MetadataFetcher g(none);
  EXPECT_TRUE(g.PartitionTypesUsed(kBg, {}).empty());
  EXPECT_TRUE(g.NonPLSQLStoredProcedures(kBg, {}).empty());
  std::vector<sentr::model::SchemaInfo> empty;
  g.TransitiveDependencies(kBg, empty);
  EXPECT_TRUE(none.calls().empty());
  EXPECT_THROW(g.PackagesUsed(kBg, {}), Error);
  EXPECT_THROW(g.CountPLSQL(kBg, {}), Error);
  EXPECT_TRUE(none.calls().empty());
}

TEST(OracleDependenciesTest, EveryEntryGetsItsListEvenWhenEmpty) {
  FakeOracleHandle db;
  db.On("dba_dependencies", {{"APP", "COMMON"}, {"APP", "REF"}, {"LONE", std::nullopt}});
  std::vector<sentr::model::SchemaInfo> schemas(3);
  schemas[0].set_name("APP");
  schemas[0].add_dependencies("STALE");
  schemas[1].set_name("LONE");
  schemas[2].set_name("it's");
  MetadataFetcher(db).TransitiveDependencies(kBg, schemas);
  EXPECT_THAT(schemas[0].dependencies(), ElementsAre("COMMON", "REF"));
  EXPECT_TRUE(schemas[1].dependencies().empty());
  EXPECT_TRUE(schemas[2].dependencies().empty());
  const std::string sql = db.calls().at(0).statement;
  EXPECT_THAT(sql, HasSubstr("'APP,LONE,it''s'"));
  EXPECT_THAT(sql, HasSubstr("'ANONYMOUS,APEX_PUBLIC_USER,"));
  EXPECT_THAT(sql, HasSubstr(",XDB,XS$NULL'"));
  EXPECT_EQ(ExcludedSchemas().size(), 60u);
}

}  // namespace
}  // namespace sentrel::db::oracle
