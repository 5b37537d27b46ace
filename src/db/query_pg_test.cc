/*
 * Runs statements against a live PostgreSQL server and checks what comes back: scanned values,
 * error types and SQLSTATE codes, transaction outcomes, COPY and batches. Each test gets its own
 * fixture object: SetUp connects a pool, the test body makes tables through Table, and TearDown
 * drops them. Tests that provoke a failure mostly go on to count rows or run another statement,
 * which shows that nothing was left behind and that the connection still serves.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "db/connect.h"
#include "db/errors.h"
#include "testing/postgres.h"

namespace sentrel::db {
namespace {

using ::testing::HasSubstr;

// Target for reading records by column name: kColumns ties each column name to the member that
// receives it. The defaults -1 and "kept" differ from what the query supplies, so a test can tell
// a written field from an untouched one. `name` is optional because its column can be NULL.
struct Cluster {
  std::string id;
  std::optional<std::string> name;
  int64_t nodes = -1;
  std::string not_selected = "kept";
  static constexpr auto kColumns =
      std::tuple{Column{"id", &Cluster::id}, Column{"name", &Cluster::name},
                 Column{"nodes", &Cluster::nodes}, Column{"not_selected", &Cluster::not_selected}};
};

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    pool_ = Connect(ctx_, dsn, "sentrel-test");
  }

  // A table of this test's own, dropped at the end.
  std::string Table(std::string_view columns) {
    // The process id and a random number keep test processes that share a database apart; a clash
    // would make CREATE TABLE fail.
    std::random_device rd;
    std::string name = fmt::format("t_{}_{}", getpid(), rd() % 1000000);
    pool_->Exec(ctx_, fmt::format("CREATE TABLE public.{} ({})", name, columns));
    // Recorded only once CREATE TABLE has succeeded, so TearDown never drops a table that this
    // test did not make.
    tables_.push_back(name);
    return name;
  }

  // gtest calls this even when SetUp stopped early. tables_ is then empty, so a pool_ that was
  // never connected is not dereferenced.
  void TearDown() override {
    for (const auto& t : tables_) pool_->Exec(ctx_, "DROP TABLE IF EXISTS public." + t);
  }

  int64_t Count(const std::string& table) {
    // No real count is negative, so -1 would show that Scan wrote nothing.
    int64_t n = -1;
    pool_->QueryRow(ctx_, "SELECT count(*) FROM public." + table).Scan(n);
    return n;
  }

  // One deadline covers SetUp, the test body and TearDown together. Declared before pool_, it is
  // also destroyed after it.
  CancelableContext ctx_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::unique_ptr<Pgx> pool_;
  std::vector<std::string> tables_;
};

TEST_F(QueryTest, QueryRowTellsNoRowsFromNullFromFailure) {
  std::string text;
  // Starts with a value so that scanning NULL has to clear it, not merely leave it alone.
  std::optional<std::string> maybe = "stale";

  EXPECT_THROW(pool_->QueryRow(ctx_, "SELECT 'x' WHERE false").Scan(text), NoRowsError);
  // A plain string has no way to hold NULL, so this is an error of the scan, while the optional
  // below accepts the same row.
  EXPECT_THROW(pool_->QueryRow(ctx_, "SELECT NULL::text").Scan(text), ScanError);
  pool_->QueryRow(ctx_, "SELECT NULL::text").Scan(maybe);
  EXPECT_FALSE(maybe.has_value());
  try {
    pool_->QueryRow(ctx_, "SELECT * FROM no_such_table").Scan(text);
    FAIL() << "query ran";
  } catch (const PgError& e) {
    // 42P01 is undefined_table: a failed query must not look like one that found no rows.
    EXPECT_EQ(e.code(), "42P01");
    EXPECT_FALSE(IsError<NoRowsError>(e));
  }
  try {
    pool_->QueryRow(ctx_, "SELECT 'x' WHERE false").Scan(text);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no rows in result set");
  }
  // The pool's connection stays usable after each of these.
  pool_->QueryRow(ctx_, "SELECT 'ok'").Scan(text);
  EXPECT_EQ(text, "ok");
}

TEST_F(QueryTest, NamedArgumentsAreBoundNotSpliced) {
  std::string a, literal, b;
  int64_t n = 0;
  // @a is used twice but given once, while the @a inside the quoted literal and the @b inside the
  // comment are not parameters and must stay as written. The value of `a` carries a quote and a
  // semicolon, which would alter the statement if it were pasted into the text.
  pool_
      ->QueryRow(ctx_, "SELECT @a::text, '@a' /* @b */, @b::text || @a, @n::int8 + 1",
                 NamedArgs{{"a", "x'); DROP TABLE y; --"}, {"b", "B"}, {"n", 41}})
      .Scan(a, literal, b, n);
  EXPECT_EQ(a, "x'); DROP TABLE y; --");
  EXPECT_EQ(literal, "@a");
  EXPECT_EQ(b, "Bx'); DROP TABLE y; --");
  EXPECT_EQ(n, 42);
}

TEST_F(QueryTest, TextListsAreBoundAsTextArrays) {
  // Each odd item means something in the text form of a PostgreSQL array: quotes, backslashes,
  // braces and commas are syntax, an unquoted NULL is a null element, and an empty item needs
  // quotes to exist.
  const std::vector<std::string> items = {"plain", "with space", "q\"uote", "back\\slash", "",
                                          "NULL",  "{brace}",    "comma,",  "ünïcödé"};
  std::vector<std::string> back;
  std::string type;
  // $1 has no cast, so pg_typeof reports the type the parameter was bound with.
  pool_->QueryRow(ctx_, "SELECT $1, pg_typeof($1)::text", {items}).Scan(back, type);
  EXPECT_EQ(back, items);
  EXPECT_EQ(type, "text[]");

  // The string "NULL" has to match as ordinary text. "zzz" matches nothing, and the rows a and b
  // are not in the list.
  Rows rows = pool_->Query(
      ctx_, "SELECT s FROM unnest(ARRAY['a', 'NULL', 'b', 'c']) s WHERE s = ANY($1) ORDER BY s",
      {std::vector<std::string>{"NULL", "c", "zzz"}});
  std::vector<std::string> matched;
  while (rows.Next()) rows.Scan(matched.emplace_back());
  EXPECT_EQ(matched, (std::vector<std::string>{"NULL", "c"}));
}

TEST_F(QueryTest, RowsStreamAndReportFailuresMidway) {
  // Rows 1 and 2 give 10 / 2 = 5 and 10 / 1 = 10; row 3 divides by zero. The error has to come
  // from Next: had Scan thrown it, emplace_back would already have added a third element to
  // `seen`.
  Rows rows = pool_->Query(ctx_, "SELECT 10 / (3 - n) FROM generate_series(1, 5) n");
  std::vector<int> seen;
  try {
    while (rows.Next()) rows.Scan(seen.emplace_back());
    FAIL() << "the loop ended without the division by zero";
  } catch (const PgError& e) {
    EXPECT_EQ(e.code(), "22012");
  }
  EXPECT_EQ(seen, (std::vector<int>{5, 10}));
}

TEST_F(QueryTest, NativeValuesAndRecordsByColumnName) {
  Rows rows = pool_->Query(ctx_,
                           "SELECT true, 7::int2, 8::int8, 1.5::float8, 2.50::numeric, 'x'::text, "
                           "ARRAY['a','b'], '{\"k\":[1]}'::jsonb, '\\x0102'::bytea, "
                           "'2024-01-02 03:04:05.000006+00'::timestamptz, NULL::int");
  ASSERT_TRUE(rows.Next());
  std::vector<Value> v = rows.Values();
  using namespace std::chrono;
  // Both integer widths arrive as int64_t, and numeric arrives as text, which keeps the trailing
  // zero of 2.50. SQL NULL is the empty Value.
  std::vector<Value> want = {true,
                             int64_t{7},
                             int64_t{8},
                             1.5,
                             "2.50",
                             "x",
                             std::vector<std::string>{"a", "b"},
                             Value::FromJson(json::Json::parse(R"({"k":[1]})")),
                             Bytes{"\x01\x02"},
                             Timestamp(sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6us),
                             Value()};
  EXPECT_EQ(v, want);
  // Next was called only once and has not reported the end, so the result is closed by hand before
  // the next query.
  rows.Close();

  // The columns come in another order than in kColumns, `unknown` has no member, and not_selected
  // has no column. Matching by name must ignore the first mismatch and leave the member's default
  // for the second.
  std::vector<Cluster> all = CollectRows<Cluster>(
      pool_->Query(ctx_,
                   "SELECT 3 AS nodes, 'extra' AS unknown, id, name FROM (VALUES ('c1', 'one'), "
                   "('c2', NULL)) v(id, name) ORDER BY id"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "c1");
  EXPECT_EQ(all[0].name, "one");
  EXPECT_EQ(all[0].nodes, 3);
  EXPECT_EQ(all[0].not_selected, "kept");
  EXPECT_FALSE(all[1].name.has_value());
}

TEST_F(QueryTest, TransactionsRollBackOnEveryErrorPath) {
  // The primary key lets a repeated id serve as the failing statement below.
  std::string t = Table("id int PRIMARY KEY");

  // The function throws: rolled back.
  EXPECT_THROW(WithTx(ctx_, *pool_,
                      [&](Tx& tx) {
                        tx.Exec(ctx_, "INSERT INTO public." + t + " VALUES ($1)", {1});
                        throw Error("changed my mind");
                      }),
               Error);
  EXPECT_EQ(Count(t), 0);

  // A statement failed and the caller committed anyway: the server rolled
  // back, and Commit must say so.
  {
    Tx tx = pool_->Begin(ctx_);
    tx.Exec(ctx_, "INSERT INTO public." + t + " VALUES (1)");
    // The duplicate key aborts the transaction. PostgreSQL answers a COMMIT in that state with a
    // rollback and no error, so Commit has to notice the difference itself.
    EXPECT_THROW(tx.Exec(ctx_, "INSERT INTO public." + t + " VALUES (1)"), PgError);
    EXPECT_THROW(tx.Commit(ctx_), TxCommitRollbackError);
  }
  EXPECT_EQ(Count(t), 0);

  // Destroyed without commit: rolled back.
  { pool_->Begin(ctx_).Exec(ctx_, "INSERT INTO public." + t + " VALUES (2)"); }
  EXPECT_EQ(Count(t), 0);

  // Read-only transactions refuse writes.
  {
    Tx tx = pool_->BeginTx(ctx_, {.access_mode = AccessMode::kReadOnly});
    try {
      tx.Exec(ctx_, "INSERT INTO public." + t + " VALUES (3)");
      FAIL() << "wrote in a read-only transaction";
    } catch (const PgError& e) {
      // 25006 is read_only_sql_transaction.
      EXPECT_EQ(e.code(), "25006");
    }
  }

  // WithTx commits when the function returns and passes its result on: ids 10, 11 and 12 make
  // three rows.
  int64_t inserted = WithTx(ctx_, *pool_, [&](Tx& tx) {
    return tx.Exec(ctx_, "INSERT INTO public." + t + " SELECT generate_series(10, 12)")
        .RowsAffected();
  });
  EXPECT_EQ(inserted, 3);
  EXPECT_EQ(Count(t), 3);
  // Every connection came back outside a transaction.
  EXPECT_EQ(pool_->Stat().acquired_conns, 0);
}

TEST_F(QueryTest, CopiesManyRowsIntoSchemaTableColumns) {
  std::string t = Table("id int8, label text, tags text[], note text, untouched int DEFAULT 7");
  constexpr int64_t kRows = 100000;
  int64_t next = 0;
  CopyFromFunc source([&](std::vector<Value>& row) {
    // Returning false ends the copy, so the source yields ids 1 to kRows.
    if (next == kRows) return false;
    ++next;
    // The label holds a tab, a newline and a backslash, which are the separators and the escape
    // character of COPY's text format. Even ids get a NULL note, hence kRows / 2 nulls below.
    row = {Value(next), Value(fmt::format("row\t{}\n\\", next)),
           Value(std::vector<std::string>{"a", std::to_string(next)}),
           next % 2 == 0 ? Value() : Value("odd")};
    return true;
  });
  Tx tx = pool_->Begin(ctx_);
  // `untouched` is left out of the column list, so the server fills in its default of 7 for each
  // row.
  int64_t copied =
      tx.CopyFrom(ctx_, Identifier{"public", t}, {"id", "label", "tags", "note"}, source);
  // The checks below run through the pool, outside this transaction, and see the rows only after
  // the commit.
  tx.Commit(ctx_);
  EXPECT_EQ(copied, kRows);

  int64_t count = 0, sum = 0, nulls = 0, defaults = 0;
  pool_
      ->QueryRow(ctx_,
                 "SELECT count(*), sum(id), count(*) FILTER (WHERE note IS NULL), "
                 "count(*) FILTER (WHERE untouched = 7) FROM public." +
                     t)
      .Scan(count, sum, nulls, defaults);
  EXPECT_EQ(count, kRows);
  // For 100000 rows this is 5000050000; a lost or repeated row would change the count or the sum.
  EXPECT_EQ(sum, kRows * (kRows + 1) / 2);
  EXPECT_EQ(nulls, kRows / 2);
  EXPECT_EQ(defaults, kRows);
  std::string label;
  std::vector<std::string> tags;
  pool_->QueryRow(ctx_, "SELECT label, tags FROM public." + t + " WHERE id = 4242")
      .Scan(label, tags);
  EXPECT_EQ(label, "row\t4242\n\\");
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "4242"}));
}

TEST_F(QueryTest, CopyThatFailsLeavesNothingBehind) {
  std::string t = Table("id int NOT NULL");
  int n = 0;
  CopyFromFunc failing([&](std::vector<Value>& row) {
    // Calls 1 to 1000 supply rows and call 1001 throws, so the copy is well under way when the
    // source fails.
    if (++n > 1000) throw Error("source broke");
    row = {n};
    return true;
  });
  // Both failures and the Ping use this one connection. Through the pool, a replacement could hide
  // a connection left stuck in COPY.
  PooledConn conn = pool_->Acquire(ctx_);
  EXPECT_THROW(conn.CopyFrom(ctx_, Identifier{"public", t}, {"id"}, failing), Error);
  // The server's own refusal is reported as its error.
  std::vector<std::vector<Value>> bad = {{1}, {Value()}};
  CopyFromRows rows(bad);
  try {
    conn.CopyFrom(ctx_, Identifier{"public", t}, {"id"}, rows);
    FAIL() << "copied a NULL into a NOT NULL column";
  } catch (const PgError& e) {
    // 23502 is not_null_violation. COPY is a single statement, so the valid row before the NULL is
    // undone too.
    EXPECT_EQ(e.code(), "23502");
  }
  conn.Ping(ctx_);
  conn.Release();
  EXPECT_EQ(Count(t), 0);
}

TEST_F(QueryTest, BatchResultsComeInQueueOrder) {
  std::string t = Table("id int PRIMARY KEY, v text");
  Batch ok;
  ok.Queue("INSERT INTO public." + t + " VALUES ($1, $2)", {1, "one"});
  // Named and positional arguments may be mixed within one batch.
  ok.Queue("INSERT INTO public." + t + " VALUES (@id, @v)", NamedArgs{{"id", 2}, {"v", "two"}});
  ok.Queue("SELECT v FROM public." + t + " ORDER BY id");
  ok.Queue("SELECT count(*) FROM public." + t);
  {
    BatchResults results = pool_->SendBatch(ctx_, ok);
    EXPECT_EQ(results.Exec().RowsAffected(), 1);
    EXPECT_EQ(results.Exec().RowsAffected(), 1);
    Rows rows = results.Query();
    std::vector<std::string> values;
    while (rows.Next()) rows.Scan(values.emplace_back());
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
    int64_t count = 0;
    results.QueryRow().Scan(count);
    EXPECT_EQ(count, 2);
    results.Close();
  }

  // A failure skips the rest and undoes the batch, and is reported even to a
  // caller that reads no result.
  Batch bad;
  bad.Queue("INSERT INTO public." + t + " VALUES (3, 'three')");
  // Id 1 exists from the first batch, so the second of three statements fails: row 3 has to be
  // undone and row 4 never inserted.
  bad.Queue("INSERT INTO public." + t + " VALUES (1, 'duplicate')");
  bad.Queue("INSERT INTO public." + t + " VALUES (4, 'four')");
  {
    BatchResults results = pool_->SendBatch(ctx_, bad);
    try {
      results.Close();
      FAIL() << "the failed batch closed cleanly";
    } catch (const PgError& e) {
      // 23505 is unique_violation, reported by Close because no result was read before it.
      EXPECT_EQ(e.code(), "23505");
    }
  }
  {
    BatchResults results = pool_->SendBatch(ctx_, bad);
    // Inserting id 3 succeeds again only because the first run of this batch was undone.
    results.Exec();
    EXPECT_THROW(results.Exec(), PgError);
    EXPECT_THAT([&] { results.Exec(); }, ::testing::ThrowsMessage<Error>(HasSubstr("skipped")));
    // The failure was already reported by Exec, so this Close must not throw it again.
    results.Close();
  }
  EXPECT_EQ(Count(t), 2);
  // The connection left pipeline mode and serves plain statements again.
  PooledConn conn = pool_->Acquire(ctx_);
  conn.Ping(ctx_);
}

TEST_F(QueryTest, ExecRunsSeveralStatementsWithoutArguments) {
  std::string t = Table("id int");
  // The tag is that of the last statement: 2 rows, though the table ends up with 3.
  CommandTag tag =
      pool_->Exec(ctx_, "INSERT INTO public." + t + " VALUES (1); INSERT INTO public." + t +
                            " VALUES (2), (3)");
  EXPECT_EQ(tag.RowsAffected(), 2);
  EXPECT_EQ(Count(t), 3);
  // With arguments it is one statement: the server refuses a second.
  EXPECT_THROW(pool_->Exec(ctx_, "SELECT $1::int; SELECT 2", {1}), PgError);
}

TEST_F(QueryTest, CopyOutsideCopyFromFailsInsteadOfHanging) {
  // COPY TO STDOUT sends a copy stream in place of result rows, so neither Query nor a batch has
  // rows to hand out and both must report an error.
  EXPECT_THROW(pool_->Query(ctx_, "COPY (SELECT 1) TO STDOUT"), Error);
  Batch batch;
  batch.Queue("COPY (SELECT 1) TO STDOUT");
  EXPECT_THROW(pool_->SendBatch(ctx_, batch).Exec(), Error);
  // Exec reads COPY data to its end, and refuses COPY FROM STDIN.
  EXPECT_EQ(pool_->Exec(ctx_, "COPY (SELECT generate_series(1, 3)) TO STDOUT").RowsAffected(), 3);
  std::string t = Table("id int");
  try {
    pool_->Exec(ctx_, "COPY public." + t + " FROM STDIN");
    FAIL() << "COPY FROM STDIN ran through Exec";
  } catch (const PgError& e) {
    EXPECT_EQ(e.code(), "57014");  // our own abort of the COPY
  }
  // The aborted COPY must not leave the pool with a connection that cannot run statements.
  int one = 0;
  pool_->QueryRow(ctx_, "SELECT 1").Scan(one);
  EXPECT_EQ(one, 1);
}

TEST_F(QueryTest, SetUpStatementsOpenTheTransactionAndTheirFailureEndsIt) {
  std::string t = Table("id int");
  PooledConn conn = pool_->Acquire(ctx_);
  const std::string show =
      "SELECT current_setting('statement_timeout'), current_setting('lock_timeout')";
  {
    // A timeout without a unit is in milliseconds, so the settings read back as 1234ms and 42ms.
    Tx tx = conn.BeginTx(ctx_, {.access_mode = AccessMode::kReadOnly,
                                .set_up = "SET LOCAL statement_timeout = '1234'; "
                                          "SET LOCAL lock_timeout = '42'"});
    std::string statement, lock;
    tx.QueryRow(ctx_, show).Scan(statement, lock);
    EXPECT_EQ(statement, "1234ms");
    EXPECT_EQ(lock, "42ms");
    try {
      // Shows that the set-up statements did not displace the read-only mode.
      tx.Exec(ctx_, "INSERT INTO public." + t + " VALUES (1)");
      FAIL() << "the access mode was lost";
    } catch (const PgError& e) {
      EXPECT_EQ(e.code(), "25006");
    }
    tx.Rollback(ctx_);
  }
  std::string statement, lock;
  conn.QueryRow(ctx_, show).Scan(statement, lock);
  EXPECT_EQ(statement, "0");  // LOCAL: gone with the transaction
  EXPECT_EQ(lock, "0");

  // The failing statement's own error; what ran before it is undone and the
  // connection is out of the transaction, ready for the next statement.
  try {
    // The insert and the timeout succeed and the unknown role then fails, so there is work to undo
    // when BeginTx throws.
    conn.BeginTx(ctx_, {.set_up = "INSERT INTO public." + t +
                                  " VALUES (1); SET LOCAL statement_timeout = '5'; "
                                  "SET LOCAL ROLE sentrel_no_such_role"});
    FAIL() << "began";
  } catch (const PgError& e) {
    EXPECT_EQ(e.code(), "22023") << e.what();
    EXPECT_THAT(e.what(), HasSubstr("sentrel_no_such_role"));
  }
  // Asked on the same connection: a transaction left open would still show the 5 ms timeout or
  // refuse the statement.
  conn.QueryRow(ctx_, show).Scan(statement, lock);
  EXPECT_EQ(statement, "0");
  conn.Release();
  EXPECT_EQ(Count(t), 0);
}

}  // namespace
}  // namespace sentrel::db
