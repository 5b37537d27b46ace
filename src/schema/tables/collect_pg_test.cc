// Records built from the catalogs of a scratch database on the shared test
// server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "db/connect.h"
#include "schema/tables/collect.h"
#include "testing/postgres.h"
#include "testing/within.h"

namespace sentrel::schema::tables {
namespace {

namespace v1 = ::sentrel_stream::v1;

using testing::Within;

// Covers the type, constraint and index cases the tests assert, mostly one object or column per
// case. The view pg_stat_statements_info, the materialized view and the table in vtl_internals are
// there to be absent from the result.
constexpr const char* kFixture = R"sql(
CREATE TYPE mood AS ENUM ('sad', 'happy');
CREATE TYPE pair AS (a int, b int);
CREATE DOMAIN positive AS integer NOT NULL CHECK (VALUE > 0);
CREATE DOMAIN pair_d AS pair;
CREATE TABLE orders (
  id integer PRIMARY KEY,
  amount positive,
  p pair_d,
  m mood NOT NULL DEFAULT 'happy',
  code varchar(12) DEFAULT 'x',
  doubled integer GENERATED ALWAYS AS (id * 2) STORED,
  during int4range,
  CONSTRAINT orders_code UNIQUE (code, m) DEFERRABLE INITIALLY DEFERRED,
  CONSTRAINT no_overlap EXCLUDE USING gist (during WITH &&),
  CONSTRAINT amount_small CHECK (amount < 1000)
);
COMMENT ON TABLE orders IS 'all orders';
COMMENT ON COLUMN orders.id IS 'not carried';
CREATE UNIQUE INDEX orders_nnd ON orders (code) NULLS NOT DISTINCT;
CREATE TABLE events (id int, kind text, at date) PARTITION BY RANGE (at, id);
CREATE TABLE events_2024 PARTITION OF events FOR VALUES FROM ('2024-01-01', 0) TO ('2025-01-01', 0);
CREATE VIEW order_ids AS SELECT id FROM orders;
CREATE VIEW pg_stat_statements_info AS SELECT 1 AS x;
CREATE MATERIALIZED VIEW order_count AS SELECT count(*) FROM orders;
CREATE SCHEMA vtl_internals;
CREATE TABLE vtl_internals.hidden (id int);
)sql";

// Gives a test a database of its own, named by process id and filled with kFixture. admin_ stays
// connected to the database of the test DSN for the whole test, because PostgreSQL refuses to drop
// a database from a session connected to it.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dsn;
    SENTREL_REQUIRE_TEST_PG(dsn);
    admin_ = db::Connect(Within(), dsn, "sentrel-test");
    name_ = "collect_" + std::to_string(getpid());
    admin_->Exec(Within(), "CREATE DATABASE " + name_);
    config_ = admin_->Config().WithDatabase(name_);
    db::PooledConn conn = db::OpenConn(Within(), config_);
    conn.Exec(Within(), kFixture);
  }
  void TearDown() override {
    // admin_ is null when SetUp ended before connecting, and IF EXISTS covers a CREATE DATABASE
    // that failed. FORCE ends sessions still open on the database, which would otherwise make the
    // drop fail.
    if (admin_) admin_->Exec(Within(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // `version` picks the statements and need not be the server's real version, so one server can
  // run the older queries too. The result is keyed "schema.table" and therefore sorted by that
  // text.
  std::map<std::string, StreamTable> Collect(int version) {
    db::PooledConn conn = db::OpenConn(Within(), config_);
    DatabaseSchema got = CollectDatabase(Within(), conn, name_, version);
    EXPECT_TRUE(got.catalogs.empty());
    std::map<std::string, StreamTable> by_name;
    for (auto& t : got.tables) {
      EXPECT_EQ(t.database_name, name_);
      // std::move is a mere cast here; the strings leave t inside the assignment, after the key
      // was built from them.
      by_name[t.schema_name + "." + t.table_name] = std::move(t);
    }
    return by_name;
  }
  // Returns a reference into `t`, so the record must outlive it. An unknown name is recorded as a
  // failure and the first index handed back, which lets the test run on.
  static const v1::Index& IndexNamed(const schema::TableSchema& t, const std::string& name) {
    for (const auto& i : t.indexes()) {
      if (i.name() == name) return i;
    }
    ADD_FAILURE() << "no index " << name;
    return t.indexes(0);
  }

  std::unique_ptr<db::Pgx> admin_;
  db::ConnConfig config_;
  std::string name_;
};

TEST_F(CollectTest, BuildsRecordsFromTheCatalogs) {
  auto tables = Collect(150000);
  std::vector<std::string> names;
  for (const auto& [name, t] : tables) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"public.events", "public.events_2024",
                                             "public.order_ids", "public.orders"}));

  const schema::TableSchema& orders = tables.at("public.orders").record;
  EXPECT_EQ(orders.type(), schema::TableSchema::BASE_TABLE);
  EXPECT_EQ(orders.description(), "all orders");
  struct ColumnCase {
    const char* name;
    const char* type;
    bool nullable;
    std::optional<std::string> default_value;
  };
  // An empty default_value means the field is unset, not an empty string. Defaults are compared as
  // the server prints them, with the cast written out: 'x' becomes 'x'::character varying.
  const ColumnCase columns[] = {
      {"id", "integer", false, {}},
      {"amount", "integer", false, {}},  // a NOT NULL domain over integer
      {"p", "user_defined", true, {}},   // a domain over a user type
      {"m", "enum", false, "'happy'::mood"},
      {"code", "character varying(12)", true, "'x'::character varying"},
      {"doubled", "integer", true, {}},  // generated: no default
      {"during", "int4range", true, {}},
  };
  // The loop below looks up the expected names and would miss a surplus column, so the count is
  // checked first.
  ASSERT_EQ(orders.columns_size(), 7);
  for (const ColumnCase& c : columns) {
    SCOPED_TRACE(c.name);
    const v1::Column& got = orders.columns().at(c.name);
    EXPECT_EQ(got.name(), c.name);
    EXPECT_EQ(got.data_type(), c.type);
    EXPECT_EQ(got.is_nullable(), c.nullable);
    EXPECT_EQ(got.has_default_value() ? std::optional(got.default_value()) : std::nullopt,
              c.default_value);
    // orders.id has a comment in the fixture, which must not show up here.
    EXPECT_FALSE(got.has_description());
  }

  std::map<std::string, std::pair<v1::Constraint::Type, std::vector<std::string>>> constraints;
  for (const auto& c : orders.constraints()) {
    constraints[c.name()] = {c.type(), {c.column_names().begin(), c.column_names().end()}};
  }
  using Cons = std::pair<v1::Constraint::Type, std::vector<std::string>>;
  EXPECT_EQ(constraints.at("orders_pkey"), Cons(v1::Constraint::PRIMARY, {"id"}));
  // Columns come in table order, not as declared: UNIQUE (code, m) gives m, code because m is the
  // fourth column and code the fifth.
  EXPECT_EQ(constraints.at("orders_code"), Cons(v1::Constraint::UNIQUE, {"m", "code"}));
  EXPECT_EQ(constraints.at("no_overlap"), Cons(v1::Constraint::EXCLUSION, {"during"}));
  EXPECT_EQ(constraints.at("amount_small"), Cons(v1::Constraint::CHECK, {"amount"}));

  struct IndexCase {
    const char* name;
    bool unique, nulls_not_distinct, primary, exclusion, immediate;
  };
  const IndexCase indexes[] = {
      {"orders_pkey", true, false, true, false, true},
      {"orders_code", true, false, false, false, false},  // deferrable
      {"no_overlap", false, false, false, true, true},
      {"orders_nnd", true, true, false, false, true},
  };
  // Three of the four indexes belong to constraints; the CHECK constraint has none.
  ASSERT_EQ(orders.indexes_size(), 4);
  for (const IndexCase& c : indexes) {
    SCOPED_TRACE(c.name);
    const v1::Index& i = IndexNamed(orders, c.name);
    EXPECT_EQ(i.unique(), c.unique);
    EXPECT_EQ(i.nulls_not_distinct(), c.nulls_not_distinct);
    EXPECT_EQ(i.primary(), c.primary);
    EXPECT_EQ(i.exclusion(), c.exclusion);
    EXPECT_EQ(i.immediate(), c.immediate);
  }
  // The server prints the schema and the access method, though the fixture writes neither.
  EXPECT_EQ(IndexNamed(orders, "orders_nnd").ddl(),
            "CREATE UNIQUE INDEX orders_nnd ON public.orders USING btree (code) NULLS NOT "
            "DISTINCT");

  const schema::TableSchema& events = tables.at("public.events").record;
  const schema::TableSchema& part = tables.at("public.events_2024").record;
  EXPECT_EQ(events.type(), schema::TableSchema::PARTITIONED_TABLE);
  EXPECT_FALSE(events.has_parent());
  EXPECT_EQ(events.partition().partition_key(), "RANGE (at, id)");
  // Key order, unlike the constraint columns above: at precedes id although the table declares id
  // first.
  EXPECT_EQ(std::vector<std::string>(events.partition().partition_columns().begin(),
                                     events.partition().partition_columns().end()),
            (std::vector<std::string>{"at", "id"}));
  EXPECT_EQ(part.parent().table_name(), "events");
  EXPECT_EQ(part.parent().partition_constraint(),
            "FOR VALUES FROM ('2024-01-01', 0) TO ('2025-01-01', 0)");
  // events_2024 is not partitioned itself; it carries the partition description of its parent.
  EXPECT_EQ(part.partition().SerializeAsString(), events.partition().SerializeAsString());
  EXPECT_EQ(tables.at("public.order_ids").record.type(), schema::TableSchema::VIEW);
}

TEST_F(CollectTest, BeforeFifteenNullsAreDistinctAndTheQueryStillRuns) {
  // The record is copied out because the map Collect returns is gone at the end of this statement.
  // The index was made NULLS NOT DISTINCT, yet the statements for 140000 report false.
  const schema::TableSchema orders = Collect(140000).at("public.orders").record;
  EXPECT_FALSE(IndexNamed(orders, "orders_nnd").nulls_not_distinct());
  EXPECT_TRUE(IndexNamed(orders, "orders_nnd").unique());
}

}  // namespace
}  // namespace sentrel::schema::tables
