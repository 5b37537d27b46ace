#include "db/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>

namespace sentrel::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MaskDSNTest, MasksPasswordsInEveryForm) {
  struct Case {
    std::string dsn, want;
  };
  const Case cases[] = {
      {"postgres://alice:s3cret@db.example:5432/app", "postgres://alice:xxxxx@db.example:5432/app"},
      {"postgresql://alice@db/app", "postgresql://alice@db/app"},
      {"postgres://db/app?sslmode=require", "postgres://db/app?sslmode=require"},
      // A password with an unescaped "/" or "?" must not leak either.
      {"postgres://alice:pa/ss?w@db/app", "postgres://alice:xxxxx@db/app"},
      {"postgres://db:1/app?password=abc@def", "postgres://db:xxxxx"},
      {"postgres://db/app?password=s3cret&sslmode=disable",
       "postgres://db/app?password=xxxxx&sslmode=disable"},
      {"postgres://db/app?sslpassword=keypw", "postgres://db/app?sslpassword=xxxxx"},
      {"oracle://scott:tiger@ora:1521/ORCL", "oracle://scott:xxxxx@ora:1521/ORCL"},
      {"\t postgres://alice:s3cret@db/app", "\t postgres://alice:xxxxx@db/app"},
      {"host=db user=alice password=s3cret dbname=app",
       "host=db user=alice password=xxxxx dbname=app"},
      {"host=db password = 'it\\'s \\\\ secret' dbname=app", "host=db password = xxxxx dbname=app"},
      {"password='two words' host=db", "password=xxxxx host=db"},
      // Every white space libpq skips around "=", the vertical tab too.
      {"password \v \t\t =\t x host=db", "password \v \t\t =\t xxxxx host=db"},
      // Not libpq's grammar: everything after password= goes.
      {"host=db password=abc def", "host=db password=xxxxx"},
      {"host='db password=unterminated", "host='db password=xxxxx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskDSN(c.dsn), c.want) << c.dsn;
  }
}

TEST(ParseConfigTest, ReadsURLAndKeyValueForms) {
  ConnConfig url = ParseConfig(
      "postgresql://al%40ce:p%3Ass@[::1]:5433,db2:6543/my%20db?sslmode=verify-full"
      "&sslrootcert=/etc/ca.pem&application_name=x&connect_timeout=5"
      "&options=-c%20search_path%3Dapp%20-c%20statement_timeout%3D5s"
      "&pool_min_conns=1&pool_max_conns=7");
  EXPECT_EQ(url.user, "al@ce");
  EXPECT_EQ(url.password, "p:ss");
  EXPECT_EQ(url.database, "my db");
  EXPECT_EQ(url.hosts, (std::vector<HostPort>{{"::1", "5433"}, {"db2", "6543"}}));
  EXPECT_EQ(url.sslmode, "verify-full");
  EXPECT_EQ(url.sslrootcert, "/etc/ca.pem");
  EXPECT_EQ(url.application_name, "x");
  EXPECT_EQ(url.runtime_params, (std::map<std::string, std::string>{{"search_path", "app"},
                                                                    {"statement_timeout", "5s"}}));
  EXPECT_EQ(url.other_params, (std::map<std::string, std::string>{{"connect_timeout", "5"}}));
  EXPECT_EQ(url.min_conns, 1);
  EXPECT_EQ(url.max_conns, 7);

  ConnConfig kv =
      ParseConfig("host=h1,h2 port=5432 user=bob password='a b\\'c' dbname=x pool_max_conns=2");
  EXPECT_EQ(kv.hosts, (std::vector<HostPort>{{"h1", "5432"}, {"h2", "5432"}}));
  EXPECT_EQ(kv.password, "a b'c");
  EXPECT_EQ(kv.max_conns, 2);
  EXPECT_EQ(kv.min_conns, 0);
  // The pool settings never reach libpq's keywords.
  for (const auto& [k, v] : kv.Keywords()) EXPECT_THAT(k, Not(HasSubstr("pool")));
}

TEST(ParseConfigTest, RejectsWhatLibpqOrThePoolRejectWithoutQuotingThePassword) {
  const std::string cases[] = {
      "host=db password=abc def",  // libpq: missing "=" after "def"
      "host=db password='unterminated",
      "host=db bogus=1 password=abcdef",
      "postgres://u:abcdef@db:notaport/app",
      "postgres://u:abcdef@db/app?pool_max_conns=many",
      "mysql://u:abcdef@db/app",
      // Key=value text to libpq (the scheme is no keyword), a URL to the eye.
      "\t postgres://u:abcdef@db/app?sslmode=require",
      "\t postgres://u:abcdef@db/app?sslmode=require&pool_max_conns=2",
      // libpq would read only up to the NUL byte, the mask all of it.
      std::string("host=db password=abcdef\0 password=x", 35),
      std::string("postgres://db/app?sslpassword=abcdef\0x&sslpassword=y", 52),
  };
  for (const std::string& dsn : cases) {
    try {
      ParseConfig(dsn);
      ADD_FAILURE() << "parsed: " << dsn;
    } catch (const DsnParseError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("abcdef"))) << dsn;
      EXPECT_THAT(e.what(), Not(HasSubstr("def\""))) << dsn;
    }
  }
}

// The pool settings make ParseConfig split and rewrite key=value text
// itself: every value must come out as libpq reads it from the original,
// a backslash at the very end too (it escapes nothing and is dropped).
TEST(ParseConfigTest, RewrittenKeyValueTextReadsAsLibpqReadsTheOriginal) {
  const std::string cases[] = {
      "host=db password=abc\\",
      "host=db password=abc\\\\",
      "host=db password=a\\ b dbname=x\\",
      "host=db dbname='it\\'s' user=u\\",
  };
  for (const std::string& dsn : cases) {
    SCOPED_TRACE(dsn);
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(dsn.c_str(), &err), &PQconninfoFree);
    ASSERT_NE(options, nullptr) << err;
    std::map<std::string, std::string> libpq;
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
      if (o->val != nullptr) libpq[o->keyword] = o->val;
    }
    ConnConfig cfg = ParseConfig("pool_max_conns=3 " + dsn);
    EXPECT_EQ(cfg.max_conns, 3);
    EXPECT_EQ(cfg.password, libpq["password"]);
    EXPECT_EQ(cfg.database, libpq["dbname"]);
    EXPECT_EQ(cfg.user, libpq["user"]);
  }
  // In quotes it leaves the value open, for libpq and for the splitter.
  EXPECT_THROW(ParseConfig("host=db password='abc\\' pool_max_conns=3"), DsnParseError);
  // The server drops one at the end of `options` as well.
  ConnConfig cfg = ParseConfig("host=db options='-c search_path=a\\\\'");
  EXPECT_EQ(cfg.runtime_params, (std::map<std::string, std::string>{{"search_path", "a"}}));
}

// libpq's own reading of a DSN: keyword to value.
std::map<std::string, std::string> LibpqSettings(const std::string& dsn) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(dsn.c_str(), &err), &PQconninfoFree);
  std::map<std::string, std::string> out;
  if (options == nullptr) {
    PQfreemem(err);
    out["error"] = "does not parse";
    return out;
  }
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  return out;
}

// A discovered database is reached with the entry's own DSN, in its own
// form, with nothing but the database changed as libpq reads the text.
TEST(ReplaceDatabaseTest, ReplacesOnlyTheDatabaseInTheDSNsOwnForm) {
  struct Case {
    std::string dsn, database, want;
  };
  const Case cases[] = {
      // URLs: the path, percent-encoded as one segment.
      {"postgres://sentrel:pw@10.0.0.11:5432/sales?sslmode=verify-full", "orders",
       "postgres://sentrel:pw@10.0.0.11:5432/orders?sslmode=verify-full"},
      {"postgresql://h:5432", "orders", "postgresql://h:5432/orders"},
      {"postgres://h?sslmode=disable", "orders", "postgres://h/orders?sslmode=disable"},
      {"postgresql:///sales?host=/var/run/postgresql&port=5432", "orders",
       "postgresql:///orders?host=/var/run/postgresql&port=5432"},
      {"postgres://u@[::1]:5432,h2:5433/sales?target_session_attrs=any", "orders",
       "postgres://u@[::1]:5432,h2:5433/orders?target_session_attrs=any"},
      {"postgres://u:p%2Fw@h/sales", "orders", "postgres://u:p%2Fw@h/orders"},
      // libpq reads a `dbname` parameter over the path.
      {"postgres://h/sales?db%6Eame=sales&sslmode=disable", "orders",
       "postgres://h/orders?db%6Eame=orders&sslmode=disable"},
      // No fragment to libpq: a "#" after the path is part of the last
      // value and stays; in the path it is part of the database.
      {"postgres://h/sales?sslmode=disable&application_name=app#eu", "orders",
       "postgres://h/orders?sslmode=disable&application_name=app#eu"},
      {"postgres://h/sales#eu", "orders", "postgres://h/orders"},
      {"postgres://h/sales?pool_max_conns=2", "orders", "postgres://h/orders?pool_max_conns=2"},
      {"postgres://u:pw@h/sales", "my db", "postgres://u:pw@h/my%20db"},
      {"postgres://u:pw@h/sales", "x?host=evil&user=root",
       "postgres://u:pw@h/x%3Fhost%3Devil%26user%3Droot"},
      {"postgres://u:pw@h/sales", "it's \\ 50%/#", "postgres://u:pw@h/it%27s%20%5C%2050%25%2F%23"},
      // key=value text: every `dbname`, quoted; in front when there is none.
      {"host=10.0.0.11 port=5432 dbname=sales user=sentrel password=pw sslmode=require", "orders",
       "host=10.0.0.11 port=5432 dbname='orders' user=sentrel password=pw sslmode=require"},
      {"host=/var/run/postgresql port=5432 dbname=orders user=sentrel", "sales",
       "host=/var/run/postgresql port=5432 dbname='sales' user=sentrel"},
      {"host=h user=u", "orders", "dbname='orders' host=h user=u"},
      {"dbname = 'my sales'  host=h", "orders", "dbname = 'orders'  host=h"},
      {"dbname=a host=h dbname=b", "orders", "dbname='orders' host=h dbname='orders'"},
      {"host=h dbname=sales", "it's a \\ db", "host=h dbname='it\\'s a \\\\ db'"},
      {"host=h dbname=sales", "x host=evil", "host=h dbname='x host=evil'"},
      {"host=h password=ab\\", "orders", "dbname='orders' host=h password=ab\\"},
      {"host=h dbname=sales pool_max_conns=2", "orders", "host=h dbname='orders' pool_max_conns=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn + " -> " + c.database);
    const std::string got = ReplaceDatabase(c.dsn, c.database);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ParseConfig(got), ParseConfig(c.dsn).WithDatabase(c.database));
    if (c.dsn.find("pool_") != std::string::npos) continue;  // libpq knows no pool settings
    auto before = LibpqSettings(c.dsn), after = LibpqSettings(got);
    EXPECT_EQ(after["dbname"], c.database);
    before.erase("dbname");
    after.erase("dbname");
    EXPECT_EQ(after, before);
  }
}

TEST(ReplaceDatabaseTest, RefusesWhatDoesNotParseWithoutQuotingThePassword) {
  const std::string cases[] = {
      "postgres://u:secret@h:bad/app", "host='h password=secret", "host=h password=secret port=x",
      "  postgres://u:secret@h/app",   "mysql://u:secret@h/app",
  };
  for (const std::string& dsn : cases) {
    SCOPED_TRACE(dsn);
    try {
      ReplaceDatabase(dsn, "orders");
      ADD_FAILURE() << "rewritten";
    } catch (const DsnParseError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

TEST(ParseConfigTest, KeywordsCarryRuntimeParamsAndKeepNamesLiteral) {
  ConnConfig cfg = ParseConfig("host=/run/pg port=5433 dbname=postgres");
  cfg = cfg.WithDatabase("x host=elsewhere").WithUser("r o").WithApplicationName("app");
  cfg.runtime_params["search_path"] = "a b";
  auto kws = cfg.Keywords();
  std::map<std::string, std::string> m(kws.begin(), kws.end());
  EXPECT_EQ(m["dbname"], "x host=elsewhere");
  EXPECT_EQ(m["host"], "/run/pg");
  EXPECT_EQ(m["user"], "r o");
  EXPECT_EQ(m["application_name"], "app");
  EXPECT_EQ(m["options"], "-c search_path=a\\ b");
}

TEST(SchemeFromDSNTest, ClassifiesDSNs) {
  struct Case {
    std::string dsn;
    std::optional<DatabaseType> want;
    std::string kind, text;
  };
  const Case cases[] = {
      {"oracle://u:p@ora:1521/ORCL", DatabaseType::kOracle, "", ""},
      {"ORACLE://ora/ORCL", DatabaseType::kOracle, "", ""},
      {"postgres://u:p@db/app", DatabaseType::kPostgreSQL, "", ""},
      {"postgresql://db/app?sslmode=require", DatabaseType::kPostgreSQL, "", ""},
      {"host=db dbname=app", DatabaseType::kPostgreSQL, "", ""},
      {"mysql://u:p@db/app", std::nullopt, "unknown", "unknown scheme: mysql"},
      {"postgres://db:port/app", std::nullopt, "invalid", "invalid dsn: invalid port: \"port\""},
      {"host=db nonsense", std::nullopt, "invalid", "invalid dsn: missing \"=\""},
      // libpq takes a URL only in lower case: to it these are key=value text.
      {"POSTGRES://u@db/app", std::nullopt, "invalid",
       "invalid dsn: URL scheme \"POSTGRES\" must be written in lower case"},
      {"PostgreSQL://db/app?sslmode=require&pool_max_conns=2", std::nullopt, "invalid",
       "invalid dsn: URL scheme \"PostgreSQL\" must be written in lower case"},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_EQ(SchemeFromDSN(c.dsn), *c.want) << c.dsn;
      continue;
    }
    try {
      SchemeFromDSN(c.dsn);
      ADD_FAILURE() << "classified: " << c.dsn;
    } catch (const SchemeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.dsn;
      EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.dsn;
    }
  }
  EXPECT_EQ(DatabaseTypeName(DatabaseType::kPostgreSQL), "postgresql");
  EXPECT_EQ(DatabaseTypeName(DatabaseType::kOracle), "oracle");
}

TEST(URLFromConfigTest, WritesTheConfigurationAsAURL) {
  struct Case {
    std::string dsn, want;
  };
  const Case cases[] = {
      {"postgres://alice:s3cret@db:5432/app",
       "postgresql://alice:s3cret@db:5432/app?sslmode=prefer"},
      {"host=db user=alice dbname=app", "postgresql://alice@db/app?sslmode=prefer"},
      {"host=::1 port=5433 user=a dbname=app sslmode=disable",
       "postgresql://a@[::1]:5433/app?sslmode=disable"},
      {"host=2001:db8::7,db2 port=1,2 dbname=app",
       "postgresql://[2001:db8::7]:1,db2:2/app?sslmode=prefer"},
      {"host=/var/run/postgresql port=5433 user=postgres dbname=app",
       "postgresql://postgres@/app?host=/var/run/postgresql&port=5433&sslmode=prefer"},
      {"user='we@ird:/' password='p@ss w/rd' host=db dbname='a/b?c'",
       "postgresql://we%40ird%3A%2F:p%40ss%20w%2Frd@db/a%2Fb%3Fc?sslmode=prefer"},
      // A host cannot end the authority early or add settings.
      {"host='evil@db/x?sslmode=disable#' dbname=app sslmode=require",
       "postgresql://evil%40db%2Fx%3Fsslmode%3Ddisable%23/app?sslmode=require"},
      {"host='fe80::1%eth0' dbname=app", "postgresql://[fe80::1%25eth0]/app?sslmode=prefer"},
      // Every mode stays as configured, with its TLS files.
      {"host=db dbname=app sslmode=allow", "postgresql://db/app?sslmode=allow"},
      {"host=db dbname=app sslmode=require", "postgresql://db/app?sslmode=require"},
      {"host=db dbname=app sslmode=verify-ca sslrootcert=/ca.pem",
       "postgresql://db/app?sslmode=verify-ca&sslrootcert=/ca.pem"},
      {"host=db dbname=app sslmode=verify-full sslrootcert=/ca.pem sslcert=/c.pem sslkey=/k.pem "
       "sslcrl=/crl.pem",
       "postgresql://db/app?sslmode=verify-full&sslrootcert=/ca.pem&sslcert=/c.pem&sslkey=/k.pem"
       "&sslcrl=/crl.pem"},
      // Runtime parameters and other settings are not carried over.
      {"host=db dbname=app application_name=x options='-c search_path=y' connect_timeout=3",
       "postgresql://db/app?sslmode=prefer"},
  };
  for (const Case& c : cases) {
    std::string url = URLFromConfig(ParseConfig(c.dsn));
    EXPECT_EQ(url, c.want) << c.dsn;
    // libpq reads the URL back to the same connection settings.
    ConnConfig back = ParseConfig(url);
    ConnConfig orig = ParseConfig(c.dsn);
    EXPECT_EQ(back.hosts, orig.hosts) << c.dsn;
    EXPECT_EQ(back.user, orig.user) << c.dsn;
    EXPECT_EQ(back.password, orig.password) << c.dsn;
    EXPECT_EQ(back.database, orig.database) << c.dsn;
  }
}

}  // namespace
}  // namespace sentrel::db
