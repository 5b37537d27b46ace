#include "agent/onprem_csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/imported_database.h"
#include "base/error.h"
#include "db/dsn.h"

namespace sentrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Errors name the line and the field, never the input's text: the file may
// be any file given by mistake.
TEST(OnpremCSVTest, MalformedRecordsNameTheLine) {
  // A text and the start of its error.
  const std::pair<std::string, std::string> cases[] = {
      {"resource_id,host,colour\n",
       "line 1: column 3 has an unknown name (want resource_id, type, host, port, database, user, "
       "password, sslmode, tags, pg_bin_path)"},
      {"host,port\n", "line 1: the header lacks the column \"resource_id\""},
      {"resource_id,host\na,h1\nb,h2,extra\n", "line 3: 3 fields, but the header names 2"},
      {"resource_id,host,port\na,h1,54x32\n", "line 2: invalid port (want 1 to 65535)"},
      {"resource_id,host\n\"a\nb\",h\nc,\n", "line 4: host is empty"},
      {"resource_id,host\n\"open,h\n", "line 2: unterminated quoted field"},
      {"resource_id,type,host\na,mysql,h\n", "line 2: unknown type (want postgresql or oracle)"},
      {"resource_id,host,sslmode\na,h,sometimes\n",
       "line 2: unknown sslmode (want disable, allow, prefer, require, verify-ca, verify-full)"},
      {"resource_id,host\na,\"h1,h2\"\n", "line 2: invalid host: a comma"},
      {"resource_id,host\na,\"h 1\"\n", "line 2: invalid host: a comma (a list of hosts), white"},
      {std::string("resource_id,host,password\na,h,\"p\0w\"\n", 36), "line 2: a NUL byte"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_THAT([&text = text] { ParseDatabaseCSV(text); }, ThrowsMessage<Error>(StartsWith(error)))
        << text;
    for (const char* input : {"colour", "54x32", "mysql", "sometimes", "h1", "h 1"}) {
      EXPECT_THAT([&text = text] { ParseDatabaseCSV(text); },
                  ThrowsMessage<Error>(Not(HasSubstr(input))))
          << text;
    }
  }
}

// Whatever the fields hold, each ends up in its own part of the DSN.
TEST(OnpremCSVTest, DSNsKeepEveryFieldInItsPlace) {
  std::vector<ImportedDatabase> dbs = ParseDatabaseCSV(
      "resource_id,type,host,port,database,user,password\n"
      "v6,,[fe80::1],5433,app,u,\n"
      "odd,,\"evil@h/x?sslmode=disable#\",,d?b,u@x,p:w@/\n"
      "ora,oracle,[::1],1521,svc,scott,tiger\n");
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0].host, "fe80::1");
  EXPECT_EQ(ImportedDSN(dbs[0]), "postgresql://u@[fe80::1]:5433/app?sslmode=prefer");
  std::string odd = ImportedDSN(dbs[1]);
  EXPECT_EQ(odd,
            "postgresql://u%40x:p%3Aw%40%2F@evil%40h%2Fx%3Fsslmode%3Ddisable%23/"
            "d%3Fb?sslmode=prefer");
  db::ConnConfig cfg = db::ParseConfig(odd);
  EXPECT_EQ(cfg.hosts, (std::vector<db::HostPort>{{"evil@h/x?sslmode=disable#", ""}}));
  EXPECT_EQ(cfg.user, "u@x");
  EXPECT_EQ(cfg.password, "p:w@/");
  EXPECT_EQ(cfg.database, "d?b");
  EXPECT_EQ(cfg.sslmode, "prefer");
  EXPECT_EQ(ImportedDSN(dbs[2]), "oracle://scott:tiger@[::1]:1521/svc");
}

}  // namespace
}  // namespace sentrel::agent
