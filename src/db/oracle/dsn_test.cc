#include "db/oracle/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace sentrel::db::oracle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(OracleDsnTest, ParsesTheFormsTheImportWrites) {
  struct Case {
    std::string dsn;
    std::string user, password, address, service, identifier;
  };
  const Case cases[] = {
      {"oracle://scott:tiger@db.example:1521/ORCLPDB1", "scott", "tiger", "db.example:1521",
       "ORCLPDB1", "db.example:1521/ORCLPDB1"},
      {"oracle://app:p%40ss%2Fw%26rd%20x@db:1600/svc", "app", "p@ss/w&rd x", "db:1600", "svc",
       "db:1600/svc"},
      {"oracle://u:p@h1:1521,h2:1522/svc", "u", "p", "h1:1521", "svc", "h1:1521/svc"},
      {"oracle://u:p@[::1]:1530/svc", "u", "p", "[::1]:1530", "svc", "[::1]:1530/svc"},
      {"ORACLE://u@host/svc", "u", "", "host:1521", "svc", "host:1521/svc"},
      {"oracle://u:p@host:1521/?sid=ORCL", "u", "p", "host:1521", "",
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=host)(PORT=1521))(CONNECT_DATA=(SID=ORCL)))"},
      {"oracle://u:p@host:2484/svc?ssl=true", "u", "p", "host:2484", "svc",
       "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=host)(PORT=2484))(CONNECT_DATA=(SERVICE_NAME="
       "svc)))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const DatabaseInfo info = ParseConfigDatabaseInfo(c.dsn);
    EXPECT_EQ(info.user, c.user);
    EXPECT_EQ(info.password, c.password);
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(info.service, c.service);
    EXPECT_EQ(ConnectIdentifier(ParseOracleDSN(c.dsn)), c.identifier);
  }
  EXPECT_EQ(ParseOracleDSN("oracle://u:p@h1:1521,h2:1522/svc").servers.size(), 2u);
}

TEST(OracleDsnTest, ErrorsNameTheProblemButNeverThePassword) {
  struct Case {
    std::string dsn;
    std::string problem;
  };
  const Case cases[] = {
      {"oracle://u:s3cret-pw@/svc", "missing database info"},
      {"oracle://u:s3cret-pw@", "missing database info"},
      {"oracle://u:s3cret-pw@host:99999/svc", "invalid port"},
      {"oracle://u:s3cret-pw@host:x/svc", "invalid port"},
      {"oracle://u:s3cret-pw@ho(st/svc", "invalid character in host"},
      {"postgres://u:s3cret-pw@host/db", "not an oracle:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    try {
      ParseOracleDSN(c.dsn);
      FAIL() << "parsed";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid DSN: "));
      EXPECT_THAT(e.what(), HasSubstr(c.problem));
      EXPECT_THAT(e.what(), Not(HasSubstr("s3cret-pw")));
      EXPECT_THAT(e.what(), HasSubstr("xxxxx"));
    }
  }
}

}  // namespace
}  // namespace sentrel::db::oracle
