/*
 * Checks, without a database, the functions that work on plain values: masking, reading and
 * rewriting connection strings, parsing text arrays and versions, and the placement rules. Each
 * test walks a table of inputs and exact results. The connection string tests also feed one
 * function's output to another, so that what is written reads back unchanged. Where a password
 * could reach the log, a recorder collects the messages and the test searches them for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/sqlexporter/server.h"
#include "testing/metrics/log_recorder.h"

namespace sentrel::metrics::sqlexporter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A parameter's name is compared after percent-decoding and without regard to case, so
// `pass%77ord` (%77 is `w`) and `PassWord` are both masked while keeping their spelling. In the
// first case the parameters come back in key order, with `password` before `sslmode`.
TEST(ShadowPGURL, Cases) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"postgres://u:secret@h:5432/db?sslmode=require&password=other",
       "postgres://u:xxxxx@h:5432/db?password=xxxxx&sslmode=require"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgres://h/db?PassWord=p", "postgres://h/db?PassWord=xxxxx"},
      {"postgres://h/db?pass%77ord=p&sslpassword=k",
       "postgres://h/db?pass%77ord=xxxxx&sslpassword=xxxxx"},
      {"host=h user=u password=secret dbname=d", "host=h user=u password=xxxxx dbname=d"},
      // A URL that does not parse is fully masked; the process goes on.
      {"postgres://u:secret@h:port/db", "postgres://xxxxx"},
      {"postgres://u:sec%zzret@h/db", "postgres://xxxxx"},
  };
  LogRecorder log;
  for (const auto& c : cases) {
    std::string got = ShadowPGURL(c.dsn);
    EXPECT_EQ(got, c.want) << c.dsn;
    EXPECT_THAT(got, Not(HasSubstr("secret"))) << c.dsn;
  }
  // The two are the URL with a port that is not a number and the one with the invalid escape
  // `%zz`. Key=value text logs no error.
  EXPECT_EQ(log.Count(LogLevel::kError, "Could not parse connection string"), 2);
  for (const auto& r : log.Records()) EXPECT_THAT(r.message, Not(HasSubstr("secret")));
}

// A string that fails to parse names no database, even where a name could be picked out: `host=h
// port=x dbname=db` gives an empty result because of its port.
TEST(ParseDatname, Cases) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable", "db"},
      {"postgresql://h//db", "db"},
      {"postgres://h/my%2Fdb", "my/db"},
      {"postgres://h", ""},
      // libpq reads a `dbname` parameter over the path.
      {"postgres://h/db?dbname=other", "other"},
      {"host=h dbname=db", "db"},
      {"host=h port=6432 dbname=pgbouncer user=u", "pgbouncer"},
      {"dbname='my \\' db' host=h", "my ' db"},
      {"host=h user=u", ""},
      {"host=h dbname=", ""},
      {"postgres://h:x/db", ""},
      {"host=h port=x dbname=db", ""},
      {"host=h dbname='db", ""},
      {"mysql://h/db", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDatname(c.dsn), c.want) << c.dsn;
  // What ReplaceDatname writes into either form reads back as the name.
  for (const char* dsn :
       {"postgres://u@h/app?sslmode=disable", "host=h dbname=app user=u", "host=h user=u"}) {
    // The names cover what each form must escape: quote, backslash and spaces for key=value text,
    // slash, `?` and `=` for a URL. The last string has no `dbname`, so the replacement has to add
    // one.
    for (const char* name : {"pgbouncer", "it's a \\ db", "a/b?c=d"}) {
      EXPECT_EQ(ParseDatname(ReplaceDatname(dsn, name)), name) << dsn << " " << name;
    }
  }
}

// Reserved characters must be percent-encoded. Left as it is, `x?host=evil` would end the path at
// `?` and add a `host` parameter; encoded as `x%3Fhost%3Devil` it stays a database name.
TEST(ReplaceDatname, HostileNamesStayOneSegment) {
  const std::string base = "postgres://u:pw@h:5432/app?sslmode=disable";
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"sales", "postgres://u:pw@h:5432/sales?sslmode=disable"},
      {"a/b", "postgres://u:pw@h:5432/a%2Fb?sslmode=disable"},
      {"x?host=evil", "postgres://u:pw@h:5432/x%3Fhost%3Devil?sslmode=disable"},
      {"x#frag", "postgres://u:pw@h:5432/x%23frag?sslmode=disable"},
      {"root@evil:1", "postgres://u:pw@h:5432/root%40evil%3A1?sslmode=disable"},
      {"50%", "postgres://u:pw@h:5432/50%25?sslmode=disable"},
      {"space name", "postgres://u:pw@h:5432/space%20name?sslmode=disable"},
  };
  for (const auto& c : cases) {
    std::string got = ReplaceDatname(base, c.name);
    EXPECT_EQ(got, c.want) << c.name;
    // The name reads back as itself, and nothing else changed.
    EXPECT_EQ(ParseDatname(got), c.name);
    // Parsing the whole result shows that the name did not spill into the host, port, user or
    // sslmode.
    db::ConnConfig config = db::ParseConfig(got);
    EXPECT_EQ(config.database, c.name);
    // Stops here on any other count, because the next lines index the first host.
    ASSERT_EQ(config.hosts.size(), 1u);
    EXPECT_EQ(config.hosts[0].host, "h");
    EXPECT_EQ(config.hosts[0].port, "5432");
    EXPECT_EQ(config.user, "u");
    EXPECT_EQ(config.sslmode, "disable");
  }
  LogRecorder log;
  // key=value text is rewritten in its own form.
  EXPECT_EQ(ReplaceDatname("host=h password=secret dbname=app", "x y"),
            "host=h password=secret dbname='x y'");
  // A successful rewrite logs nothing, so the two warnings counted below come from the two failing
  // calls.
  EXPECT_EQ(log.Records().size(), 0u);
  EXPECT_EQ(ReplaceDatname("postgres://u:secret@h:bad/app", "x"), "");
  EXPECT_EQ(ReplaceDatname("host=h password=secret port=bad", "x"), "");
  EXPECT_EQ(log.Count(LogLevel::kWarn, "no server for database x: cannot point connection string"),
            2);
  // The warnings quote the connection string, so they must carry its masked form.
  for (const auto& r : log.Records()) EXPECT_THAT(r.message, Not(HasSubstr("secret")));
}

// Commas split items only outside quotes, and a backslash takes the next character literally. In
// `{"open\"}` the escaped quote does not close the item, which gives `open"`. `{}` is an empty
// list, but `{a,}` has a second, empty item. An unquoted NULL stays the text `NULL`, and spaces
// around items are kept.
TEST(PgTextArray, Cases) {
  struct Case {
    db::Value value;
    std::vector<std::string> want;
  } cases[] = {
      {db::Value(R"({a,"b,c","say \"hi\""})"), {"a", "b,c", "say \"hi\""}},
      {db::Value("{}"), {}},
      {db::Value(), {}},
      {db::Value("{a,}"), {"a", ""}},
      {db::Value("{NULL, x }"), {"NULL", " x "}},
      {db::Value(R"({"open\"})"), {"open\""}},  // the quote escaped, never closed
      {db::Value(R"({"a\})"), {"a\\"}},         // a backslash at the very end is kept
      {db::Value(db::Bytes{"{x}"}), {"x"}},
  };
  for (const auto& c : cases) {
    pgTextArray a;
    a.Scan(c.value);
    EXPECT_THAT(a.items, ElementsAreArray(c.want));
  }
  // A lone `{` is malformed because a single character cannot serve as both braces. The messages
  // quote the input or name the type of the value.
  struct Bad {
    db::Value value;
    const char* error;
  } bad[] = {
      {db::Value("a,b"), "pgTextArray: malformed array literal \"a,b\""},
      {db::Value("{"), "pgTextArray: malformed array literal \"{\""},
      {db::Value(int64_t{3}), "pgTextArray: unsupported source type int64"},
  };
  for (const auto& b : bad) {
    pgTextArray a;
    try {
      a.Scan(b.value);
      // Reached only when `Scan` did not throw.
      ADD_FAILURE() << b.error;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.error);
    }
  }
}

// For 1.16.0 the result is 1 * 10000 + 16 * 100 + 0 = 11600.
TEST(ParseSemver, Cases) {
  EXPECT_EQ(ParseSemver("PgBouncer 1.16.0"), 11600);
  // The first match wins, so the libevent version, which would give 20112, is ignored.
  EXPECT_EQ(ParseSemver("PgBouncer 1.18.0\nlibevent 2.1.12-stable"), 11800);
  // Two numbers are not enough for a match, so the result is 0.
  EXPECT_EQ(ParseSemver("v12.3"), 0);
  // `1..2.3` has no number between its first two dots and `2.3` alone is too short, so the match
  // is 2.3.4.
  EXPECT_EQ(ParseSemver("1..2.3 then 2.3.4"), 20304);
  EXPECT_EQ(ParseSemver(""), 0);
}

// Fields other than the name and the tags keep their defaults; a case that needs the skip flag or
// a version bound sets it itself.
Query Def(std::string name, std::vector<std::string> tags = {}) {
  Query q;
  q.name = std::move(name);
  q.tags = std::move(tags);
  return q;
}

TEST(CheckCompatible, VersionBoundsAndTags) {
  // The base facts describe a primary that is not forked and has no tags. Cases that need
  // something else change a copy, so they do not affect each other.
  ServerFacts pg{.name = "app",
                 .version = 140000,
                 .database = "app",
                 .username = "mon",
                 .extensions = {"pg_stat_statements"},
                 .namespaces = {"public", "monitor"}};
  struct Case {
    Query query;
    ServerFacts facts;
    // Serves as both expectations: an empty text also means that `ok` must be true.
    std::string reason;  // empty: compatible
  } cases[] = {
      {[] {
         auto q = Def("s");
         q.skip = true;
         return q;
       }(),
       pg, "query s is marked skip"},
      {Def("b", {"pgbouncer"}), pg, "pgbouncer query b does not match with normal postgres server"},
      {Def("n"), ServerFacts{.name = "pgbouncer", .pgbouncer_mode = true},
       "pgbouncer server doese not match with normal postgres query n"},
      {Def("b", {"pgbouncer"}), ServerFacts{.name = "pgbouncer", .pgbouncer_mode = true}, ""},
      {[] {
         auto q = Def("v");
         // The lower bound is inclusive: 130010 is refused, while 140000 passes in the next case.
         q.min_version = 140000;
         return q;
       }(),
       ServerFacts{.name = "app", .version = 130010},
       "server version 130010 lower than query min version 140000"},
      {[] {
         auto q = Def("v");
         q.min_version = 140000;
         return q;
       }(),
       pg, ""},
      {[] {
         auto q = Def("v");
         // The upper bound is exclusive: a server at exactly 170000 is refused.
         q.max_version = 170000;
         return q;
       }(),
       ServerFacts{.name = "app", .version = 170000},
       "server version 170000 higher than query max version 170000"},
      {[] {
         auto q = Def("v");
         q.min_version = 140000;
         q.max_version = 150000;
         return q;
       }(),
       ServerFacts{.name = "app"}, ""},  // version not known: no bounds
      {Def("e", {"extension:pg_stat_statements"}), pg, ""},
      {Def("e", {"extension:timescaledb"}), pg,
       "server [app] does not have extension extension:timescaledb"},
      {Def("e", {"extension:"}), pg, "server [app] does not have extension extension:"},
      {Def("s", {"schema:monitor"}), pg, ""},
      {Def("s", {"schema:x"}), pg, "server [app] does not have schema schema:x"},
      {Def("d", {"dbname:app"}), pg, ""},
      {Def("d", {"dbname:other"}), pg,
       "server [app] dbname does app not match with query tag dbname:other"},
      {Def("u", {"username:root"}), pg, "server [app] username [mon] does not match username:root"},
      {Def("not", {"not:dev"}), pg, ""},
      {Def("not", {"not:dev"}),
       [&] {
         // `not:dev` passes on the untagged base facts and fails once the server carries `dev`.
         auto f = pg;
         f.tags = {"dev"};
         return f;
       }(),
       "server [app] has tag dev that query not forbid"},
      {Def("plain", {"dev"}), pg, "server [app] does not have tag dev that query plain require"},
      {Def("plain", {"dev"}),
       [&] {
         auto f = pg;
         f.tags = {"dev"};
         return f;
       }(),
       ""},
      {Def("p", {"primary"}),
       [&] {
         auto f = pg;
         f.recovery = true;
         return f;
       }(),
       "primary-only query p will not run on standby server app"},
      {Def("p", {"master"}), pg, ""},
      {Def("r", {"replica"}), pg, "standby-only query r will not run on primary server app"},
      {Def("r", {"slave"}),
       [&] {
         // `slave` is treated like `replica`, as `master` is like `primary`.
         auto f = pg;
         f.recovery = true;
         return f;
       }(),
       ""},
      {Def("c", {"cluster"}),
       [&] {
         // Only the forked flag is changed, so it alone causes the refusal. The case after this
         // one shows that the special tags are case-sensitive: `Primary` is looked up as an
         // ordinary server tag.
         auto f = pg;
         f.forked = true;
         return f;
       }(),
       "cluster level query c will not run on forked server app"},
      {Def("c", {"Primary"}), pg, "server [app] does not have tag Primary that query c require"},
      // The first failing tag gives the reason.
      {Def("o", {"schema:x", "extension:y"}), pg, "server [app] does not have schema schema:x"},
  };
  for (const auto& c : cases) {
    Compatibility got = CheckCompatible(c.query, c.facts);
    EXPECT_EQ(got.ok, c.reason.empty()) << c.query.name << ": " << got.reason;
    // Reasons are compared to the letter, so a change of wording in `CheckCompatible` has to be
    // made here too.
    EXPECT_EQ(got.reason, c.reason) << c.query.name;
  }
}

}  // namespace
}  // namespace sentrel::metrics::sqlexporter
