// A stored table schema's DDL, primary key, stream message and row.
#include "carried/schema/table_schema_row.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

namespace sentrel::schema {
namespace {

namespace sv1 = ::sentrel_stream::v1;

// A record that doesn't parse fails the test with its text but doesn't stop it, so the cases after
// it still run.
TableSchema ParseTableSchema(const std::string& text) {
  TableSchema t;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &t)) << text;
  return t;
}

// Sets only the schema name and the record; the other fields stay empty until a test fills them.
// The name "sales" is why the expected statements start with that qualifier.
TableSchemaRow Stored(const std::string& record) {
  TableSchemaRow row;
  row.schema_name = "sales";
  row.schema = ParseTableSchema(record);
  return row;
}

// Compares whole statements, so spacing, commas, line breaks and the final semicolon are part of
// what is checked.
TEST(TableSchemaRowTest, DDL) {
  struct Case {
    const char* name;
    const char* record;
    const char* want;
  };
  // In the first case id moves ahead of total, and being without is_nullable it gets NOT NULL. The
  // orders_pkey index is left out because a constraint has its name, while orders_total stays
  // ahead of orders_id, as indexes keep the record's order. In the second, names sort by byte
  // before quoting: C comes before a, then p and s. The partition case has a column and a
  // partition key, and neither shows up in its statement. The last two cases each lack one half of
  // what PARTITION BY needs, the type or the definition.
  const Case cases[] = {
      {"columns and constraints sorted by name, indexes after a blank line",
       R"pb(name: "orders"
            columns {
              key: "total"
              value { data_type: "numeric" is_nullable: true default_value: "0" }
            }
            columns {
              key: "id"
              value { data_type: "integer" }
            }
            constraints { name: "orders_pkey" definition: "PRIMARY KEY (id)" }
            constraints { name: "orders_check" definition: "CHECK (total >= 0)" }
            indexes { name: "orders_pkey" ddl: "CREATE UNIQUE INDEX orders_pkey ON sales.orders" }
            indexes { name: "orders_total" ddl: "CREATE INDEX orders_total ON sales.orders" }
            indexes { name: "orders_id" ddl: "CREATE INDEX orders_id ON sales.orders" })pb",
       "CREATE TABLE \"sales\".\"orders\" (\n"
       "    id integer NOT NULL,\n"
       "    total numeric DEFAULT 0,\n"
       "    CONSTRAINT orders_check CHECK (total >= 0),\n"
       "    CONSTRAINT orders_pkey PRIMARY KEY (id)\n"
       ");\n\n"
       "CREATE INDEX orders_total ON sales.orders;\n"
       "CREATE INDEX orders_id ON sales.orders;"},
      {"mixed-case, reserved and quoted names are quoted",
       R"pb(name: "Odd\"Table"
            columns {
              key: "CamelCase"
              value { data_type: "text" is_nullable: true }
            }
            columns {
              key: "select"
              value { data_type: "text" is_nullable: true }
            }
            columns {
              key: "a\"b; DROP TABLE x"
              value { data_type: "text" is_nullable: true }
            }
            columns {
              key: "plain_1"
              value { data_type: "text" is_nullable: true }
            }
            constraints { name: "Check It" definition: "CHECK (true)" })pb",
       "CREATE TABLE \"sales\".\"Odd\"\"Table\" (\n"
       "    \"CamelCase\" text,\n"
       "    \"a\"\"b; DROP TABLE x\" text,\n"
       "    plain_1 text,\n"
       "    \"select\" text,\n"
       "    CONSTRAINT \"Check It\" CHECK (true)\n"
       ");"},
      {"partition",
       R"pb(name: "events_1"
            type: BASE_TABLE
            parent { table_name: "events" partition_constraint: "FOR VALUES FROM (0) TO (10)" }
            partition { partition_key: "RANGE (id)" }
            columns {
              key: "id"
              value { data_type: "integer" }
            })pb",
       "CREATE TABLE \"sales\".\"events_1\" PARTITION OF \"sales\".\"events\" FOR VALUES FROM "
       "(0) TO (10)"},
      {"partitioned table",
       R"pb(name: "events"
            type: PARTITIONED_TABLE
            partition { partition_key: "RANGE (id)" }
            columns {
              key: "id"
              value { data_type: "integer" }
            })pb",
       "CREATE TABLE \"sales\".\"events\" (\n    id integer NOT NULL\n)\nPARTITION BY RANGE (id);"},
      {"PARTITION BY only for a partitioned type",
       R"pb(name: "events"
            type: BASE_TABLE
            partition { partition_key: "RANGE (id)" })pb",
       "CREATE TABLE \"sales\".\"events\" ();"},
      {"partitioned type without definition", R"pb(name: "events" type: PARTITIONED_TABLE)pb",
       "CREATE TABLE \"sales\".\"events\" ();"},
  };
  // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
  for (const Case& c : cases) EXPECT_EQ(Stored(c.record).DDL(), c.want) << c.name;
}

// One record serves all three conversions; none of them may change it, as later checks read it
// again.
TEST(TableSchemaRowTest, PrimaryKeyMessageAndRow) {
  // A CHECK constraint comes before two PRIMARY ones, so the search must go by type and stop at
  // the first match. The last constraint lists its columns as b, a, out of sorted order, which the
  // JSON check below relies on.
  TableSchemaRow row = Stored(R"pb(name: "t"
                                   constraints { name: "c" type: CHECK }
                                   constraints { name: "pk1" type: PRIMARY }
                                   constraints { name: "pk2" type: PRIMARY }
                                   constraints {
                                     name: "u"
                                     type: UNIQUE
                                     column_names: [ "b", "a" ]
                                   })pb");
  row.project_id = "p";
  row.cluster_id = "c";
  row.resource_id = "r";
  row.database_name = "d";
  ASSERT_TRUE(row.PrimaryKey().has_value());
  EXPECT_EQ(row.PrimaryKey()->name(), "pk1");
  // A record without constraints gives nullopt rather than an empty constraint.
  EXPECT_FALSE(Stored("name: 't'").PrimaryKey().has_value());

  sv1::TableSchemaMessage m = row.StreamMessage();
  // Joins five fields into one string: p, c, r and d followed by sales. Two swapped fields would
  // change the order of the letters.
  EXPECT_EQ(m.project_id() + m.cluster_id() + m.resource_id() + m.database_name() + m.schema_name(),
            "pcrdsales");
  EXPECT_EQ(m.schema().name(), "t");

  std::vector<db::Value> values = row.ToRow();
  // The size and the order match the seven columns of the insert that takes these values; position
  // 4 is the schema name, 5 the JSON and 6 the hash.
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[4], db::Value("sales"));
  TableSchema json_back;
  // Reads the JSON back into a record, so the check doesn't depend on how the text is laid out.
  Scan(json_back, values[5]);
  // The JSON holds the record as it was, the hash the sorted record's digest.
  EXPECT_EQ(json_back.constraints(3).column_names(0), "b");
  // Hashing a copy leaves the row's own record in its stored order, and the digest must equal the
  // one the row computed itself.
  TableSchema copy = row.schema;
  EXPECT_EQ(values[6], db::Value(db::Bytes{Hash(&copy)}));
}

}  // namespace
}  // namespace sentrel::schema
