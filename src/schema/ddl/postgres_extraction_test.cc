// The text helpers of DDL extraction: quoting, file names, password-file
// lines and the two dump rewrites.
#include "schema/ddl/postgres_extraction.h"

#include <gtest/gtest.h>

namespace sentrel::schema::ddl {
namespace {

TEST(DdlExtractionTest, QuotesIdentifiersAndKeepsFileNamesInside) {
  EXPECT_EQ(QuotePgDumpIdentifier("plain"), "\"plain\"");
  EXPECT_EQ(QuotePgDumpIdentifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(SafeFileNamePart("a/b"), "a_b");
  EXPECT_EQ(SafeFileNamePart("../../etc"), "______etc");
  EXPECT_EQ(SafeFileNamePart("Mixed-Case_1"), "Mixed-Case_1");
  EXPECT_EQ(SafeFileNamePart(std::string(50, 'x')), std::string(40, 'x'));
}

TEST(DdlExtractionTest, PasswordFileLines) {
  struct Case {
    std::string dsn;
    std::string lines;
  };
  const Case cases[] = {
      {"postgres://u:s3cret@db.example:5433/app?sslmode=disable", "db.example:5433:*:u:s3cret\n"},
      {"host=h1,h2 port=1,2 user=me password='with blanks and \\' quote' dbname=x",
       "h1:1:*:me:with blanks and ' quote\nh2:2:*:me:with blanks and ' quote\n"},
      {"host=fe80::1 user=a:b password=p\\\\w:d", "fe80\\:\\:1:*:*:a\\:b:p\\\\w\\:d\n"},
      {"host=/run/pg user=u password=x", "/run/pg:*:*:u:x\n"},
      {"host=h user=u", ""},
      {"postgres://u@h/db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(PgpassLines(c.dsn), c.lines);
  }
}

TEST(DdlExtractionTest, CreateSchemaGetsIfNotExists) {
  std::string dump = "--\n  CREATE SCHEMA sales;\nCREATE SCHEMA IF NOT EXISTS x;\nSELECT 1;\n";
  EXPECT_TRUE(AddIfNotExistsToCreateSchema(dump));
  EXPECT_EQ(
      dump,
      "--\n  CREATE SCHEMA IF NOT EXISTS sales;\nCREATE SCHEMA IF NOT EXISTS x;\nSELECT 1;\n");
  std::string none = "CREATE TABLE t();\n";
  EXPECT_FALSE(AddIfNotExistsToCreateSchema(none));
  EXPECT_EQ(none, "CREATE TABLE t();\n");
}

TEST(DdlExtractionTest, RoleSettingsSectionsAreDropped) {
  const std::string dump =
      "--\n-- Roles\n--\n\nCREATE ROLE app;\n"
      "--\n-- User Configurations\n--\n\n"
      "--\n-- User Config \"app\"\n--\n\n"
      "ALTER ROLE app SET search_path TO 'x';\n\n"
      "--\n-- Role memberships\n--\n\nGRANT a TO b;\n";
  EXPECT_EQ(StripUserConfigurations(dump),
            "--\n-- Roles\n--\n\nCREATE ROLE app;\n"
            "--\n-- User Configurations\n--\n\n"
            "--\n-- Role memberships\n--\n\nGRANT a TO b;\n");
  // A trailing section runs to the end.
  EXPECT_EQ(StripUserConfigurations("A\n--\n-- User Config \"r\"\n--\nALTER ROLE r SET x=1;\n"),
            "A");
}

TEST(DdlExtractionTest, LevelNames) {
  EXPECT_EQ(ExtractionLevelName(ExtractionLevel::kNone), "none");
  EXPECT_EQ(ExtractionLevelName(ExtractionLevel::kFull), "full");
  EXPECT_EQ(ExtractionLevelName(static_cast<ExtractionLevel>(7)), "unknown");
}

}  // namespace
}  // namespace sentrel::schema::ddl
