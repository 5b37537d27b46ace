// The embedded SQL*Plus scripts cannot run here (there is no Oracle
// database), so their contract with the extraction code is checked on
// their text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/oracle/metadata_fetcher.h"
#include "schema/ddl/embedded.h"

namespace sentrel::schema::ddl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives the first occurrence. A missing needle fails the test here without stopping it and yields
// npos, the largest size_t, so an ordering check on that result may still pass; the failure
// recorded here is what counts.
size_t At(std::string_view text, std::string_view needle) {
  const size_t pos = text.find(needle);
  EXPECT_NE(pos, std::string_view::npos) << needle;
  return pos;
}

// SQL*Plus replaces &1 and the like only while DEFINE is on. Parameters must be read before it is
// switched off, and a variable used later would stay in the text as it is.
TEST(ExtractionScriptTest, ReadsParametersBeforeSubstitutionIsSwitchedOff) {
  const std::string_view s = ExtractionScript();
  ASSERT_FALSE(s.empty());
  // The newlines on both sides make this match a complete line, not a mention inside other text.
  const size_t define_off = At(s, "\nSET DEFINE OFF\n");
  // An error in a PL/SQL block gives exit status 1 only if WHENEVER is in force before the first
  // block, and the caller detects failure by that status.
  EXPECT_LT(At(s, "WHENEVER SQLERROR EXIT 1"), At(s, "\nBEGIN"));
  EXPECT_LT(At(s, "'&1'"), define_off);
  EXPECT_LT(At(s, "'&2'"), define_off);
  EXPECT_LT(At(s, "'&3'"), define_off);
  // Quoted: the temporary directory may hold blanks.
  EXPECT_LT(At(s, "SPOOL \"&p_out_file\"\n"), define_off);
  // No substitution variable after it.
  EXPECT_EQ(std::string(s.substr(define_off)).find("&1"), std::string::npos);
  EXPECT_EQ(std::string(s.substr(define_off)).find("&p_"), std::string::npos);
}

TEST(ExtractionScriptTest, ValidationErrorsAndExcludedSchemas) {
  const std::string_view s = ExtractionScript();
  for (const char* code : {"-20001", "-20003", "-20004", "-20005"}) {
    EXPECT_THAT(std::string(s), HasSubstr(std::string("RAISE_APPLICATION_ERROR(") + code));
  }
  // In the script this reads 'PG\_%' ESCAPE '\'. The escaped underscore matches only itself;
  // unescaped, LIKE would let it stand for any character.
  EXPECT_THAT(std::string(s), HasSubstr("'PG\\_%' ESCAPE '\\'"));
  // Ties the script to the C++ list: a schema name added there but not in the script fails here.
  for (const std::string& name : db::oracle::ExcludedSchemas()) {
    EXPECT_THAT(std::string(s), HasSubstr("'" + name + "'"));
  }
}

// Each title is searched from the start of the script and must lie behind the one before it. The
// order of this array is therefore the order the script has to keep.
TEST(ExtractionScriptTest, SectionsInOrderWithStatementMarkers) {
  const std::string s(ExtractionScript());
  const char* sections[] = {"SYNONYMS",
                            "DATABASE LINKS",
                            "TYPE SPECIFICATIONS",
                            "TYPE BODIES",
                            "SEQUENCES",
                            "TABLES",
                            "PARTITIONED TABLES",
                            "CACHE TABLES",
                            "CLUSTER TABLES",
                            "KEEP TABLES",
                            "INDEX-ORGANIZED TABLES",
                            "COMPRESSED TABLES",
                            "EXTERNAL TABLES",
                            "INDEXES",
                            "PRIMARY KEYS",
                            "UNIQUE KEYS",
                            "FOREIGN KEYS",
                            "CHECK CONSTRAINTS",
                            "VIEWS",
                            "MATERIALIZED VIEWS",
                            "TRIGGERS",
                            "FUNCTIONS",
                            "PROCEDURES",
                            "PACKAGE SPECIFICATIONS",
                            "PACKAGE BODIES",
                            "PROFILES",
                            "ROLES",
                            "USERS"};
  size_t last = 0;
  for (const char* title : sections) {
    // A title may be passed to add or to tables_of. The quotes around it keep "TABLES" from
    // matching "PARTITIONED TABLES".
    const size_t pos = s.find(std::string("add('") + title + "'") != std::string::npos
                           ? s.find(std::string("add('") + title + "'")
                           : s.find(std::string("tables_of('") + title + "'");
    // Fatal, because npos stored in last would make every later title fail as well.
    ASSERT_NE(pos, std::string::npos) << title;
    EXPECT_GT(pos, last) << title;
    last = pos;
  }
  EXPECT_THAT(s, HasSubstr("'--SECTION ' ||"));
  EXPECT_LT(At(s, "PUT_LINE('--START_OF_DDL')"), At(s, "PUT_LINE('--END_OF_DDL')"));
  EXPECT_LT(At(s, "PUT_LINE('--START_OF_DEPENDENCIES')"),
            At(s, "PUT_LINE('--END_OF_DEPENDENCIES')"));
  // The objects depended on are extracted by the same sections, after.
  EXPECT_LT(At(s, "'OBJECTS OF THE REQUESTED SCHEMAS'"),
            At(s, "'OBJECTS THE REQUESTED SCHEMAS DEPEND ON'"));
  EXPECT_LT(At(s, "'OBJECTS THE REQUESTED SCHEMAS DEPEND ON'"),
            At(s, "PUT_LINE('--START_OF_DEPENDENCIES')"));
  // Generator settings.
  for (const char* p : {"'PRETTY', TRUE", "'SQLTERMINATOR', TRUE", "'SEGMENT_ATTRIBUTES', FALSE",
                        "'STORAGE', FALSE", "'TABLESPACE', FALSE", "'CONSTRAINTS', FALSE"}) {
    EXPECT_THAT(s, HasSubstr(p));
  }
  // GET_GRANTED_DDL is the DBMS_METADATA call that produces grants, which the output must not
  // contain.
  EXPECT_THAT(s, Not(HasSubstr("GET_GRANTED_DDL")));
}

TEST(ExtractionScriptTest, DependencyRecordsHaveSixQuotedFields) {
  const std::string s(ExtractionScript());
  // Matches the statement literally, with its line break and indentation, so reformatting it in
  // the script means changing this text too.
  EXPECT_THAT(s,
              HasSubstr("PUT_LINE('\"' || p1 || '\",\"' || p2 || '\",\"' || p3 || '\",\"' || "
                        "p4 || '\",\"' || p5\n                         || '\",\"' || p6 || '\"')"));
  std::smatch m;
  const std::regex rec_call(R"(rec\(([^;]*)\);)");
  int calls = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), rec_call); it != std::sregex_iterator();
       ++it) {
    const std::string args = (*it)[1];
    if (args.starts_with("p1 ")) continue;  // the declaration
    // Six arguments are separated by five commas. Every comma is counted, so an argument with one
    // of its own, such as a nested call with two parameters, would fail here.
    EXPECT_EQ(std::count(args.begin(), args.end(), ','), 5) << args;
    ++calls;
  }
  // A lower bound, so that the loop cannot pass by matching nothing after a change to the script
  // or the pattern.
  EXPECT_GE(calls, 8);
}

// Oracle writes password hashes as IDENTIFIED BY VALUES clauses, which must be stripped from user
// DDL. The work tables are dropped only after SPOOL OFF, which keeps the responses to those
// statements out of the spooled file.
TEST(ExtractionScriptTest, UsersCarryNoPasswordVerifiersAndWorkTablesGo) {
  const std::string s(ExtractionScript());
  EXPECT_THAT(s, HasSubstr("IF p_md_type = 'USER' THEN v_ddl := without_verifiers(v_ddl);"));
  EXPECT_THAT(s, HasSubstr("IDENTIFIED\\s+BY\\s+VALUES"));
  const size_t spool_off = At(s, "SPOOL OFF");
  for (const char* t : db::oracle::kWorkTables) {
    const std::string drop = std::string("DROP TABLE ") + t + " PURGE;";
    EXPECT_GT(At(s, drop), spool_off) << t;
    EXPECT_THAT(s, HasSubstr(std::string("CREATE GLOBAL TEMPORARY TABLE ") + t));
  }
  EXPECT_LT(spool_off, At(s, "\nEXIT\n"));
}

// DBMS_OUTPUT text is displayed only with SERVEROUTPUT on, so the explanatory messages depend on
// that setting. RAISE_APPLICATION_ERROR together with WHENEVER turns a missing privilege into a
// failed run.
TEST(PermissionScriptTest, ChecksAndMessages) {
  const std::string s(PermissionCheckScript());
  EXPECT_LT(At(s, "WHENEVER SQLERROR EXIT 1"), At(s, "DECLARE"));
  EXPECT_THAT(s, HasSubstr("SET SERVEROUTPUT ON"));
  EXPECT_THAT(s, HasSubstr("SET FEEDBACK OFF"));
  EXPECT_THAT(s, HasSubstr("SET VERIFY OFF"));
  for (const char* text :
       {"'SELECT_CATALOG_ROLE'", "'SELECT ANY DICTIONARY'", "'CREATE TABLE'",
        "Neither SELECT_CATALOG_ROLE nor SELECT ANY DICTIONARY is granted to the current user.",
        "RAISE_APPLICATION_ERROR(-20001, 'Required role or privilege missing')",
        "CREATE TABLE privilege is not granted to the current user.",
        "RAISE_APPLICATION_ERROR(-20001, 'Required CREATE TABLE privilege missing')"}) {
    EXPECT_THAT(s, HasSubstr(text));
  }
}

}  // namespace
}  // namespace sentrel::schema::ddl
