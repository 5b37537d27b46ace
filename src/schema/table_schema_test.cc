/*
 * Checks the digest, the public table type and the stored JSON form of a TableSchema record. The
 * larger tests start from Fixture, a record parsed from protobuf text in which several name lists
 * are unsorted. Hash takes a mutable pointer and sorts those lists inside the record, so a hashed
 * record no longer equals the fixture, and the tests build a new one wherever they need the
 * unsorted form. Digests are raw bytes and go through Hex before they are compared with literals.
 */
#include "schema/table_schema.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <utility>

#include "sentr/public/v1/schema.pb.h"

namespace sentrel::schema {
namespace {

namespace sv1 = ::sentrel_stream::v1;

// The loop variable is unsigned so that bytes from 0x80 up cannot turn negative and index before
// the table. High half first: 0x2b gives kDigits[2] and kDigits[11], so "2b".
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A parse failure marks the test as failed and prints the text, but does not stop it: the caller
// still gets whatever t holds, so later failures in the same test may only be a consequence.
TableSchema ParseTableSchema(const std::string& text) {
  TableSchema t;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &t)) << text;
  return t;
}

// Every field the hash reads, with lists out of order.
TableSchema Fixture() {
  return ParseTableSchema(R"pb(
    name: "orders"
    description: "sales"
    type: BASE_TABLE
    frov {
      tiered_table {
        partition_increment: "1 day"
        retention: "30 days"
        analytics_offload: "7 days"
        replication_enabled: true
      }
      catalog_attachment { namespace: "ns" table_name: "t_orders" name: "cat" }
      format: ICEBERG
      storage_location { name: "s3" path: "/bucket" }
      sync_status: ENABLED
    }
    parent { table_name: "orders_all" partition_constraint: "FOR VALUES IN (1)" }
    partition {
      partition_columns: [ "b", "a" ]
      partition_key: "LIST (a, b)"
    }
    indexes {
      name: "orders_pkey"
      column_names: "id"
      unique: true
      primary: true
      immediate: true
      ddl: "CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)"
    }
    indexes {
      name: "orders_ab"
      column_names: [ "b", "a" ]
      nulls_not_distinct: true
      ddl: "CREATE INDEX orders_ab ON public.orders USING btree (b, a)"
    }
    columns {
      key: "id"
      value { name: "id" data_type: "integer" default_value: "nextval('x')" }
    }
    columns {
      key: "a"
      value { name: "a" data_type: "text" is_nullable: true }
    }
    columns {
      key: "b"
      value { name: "b" data_type: "user_defined" is_nullable: true description: "note" }
    }
    constraints {
      name: "orders_pkey"
      column_names: "id"
      type: PRIMARY
      definition: "PRIMARY KEY (id)"
    }
    constraints {
      name: "orders_check"
      column_names: [ "b", "a" ]
      type: CHECK
      definition: "CHECK (a <> b)"
    }
  )pb");
}

TEST(TableSchemaHashTest, GoldenDigests) {
  // Computed by feeding the fixture's values by hand, rule by rule.
  TableSchema t = Fixture();
  // Covers the filled record. Editing a fixture value that the hash reads changes this digest;
  // index ddl and column descriptions can change without touching it, as the cases further down
  // show.
  EXPECT_EQ(Hex(Hash(&t)), "2bff0ed2b6ab4486b7b780f6153c7eb271abbfa32532e2c8d85a9cefc952fecd");
  // Name, description, four type bytes and three empty digests.
  TableSchema empty;
  EXPECT_EQ(Hex(Hash(&empty)), "1b44687e1fcd9b8a694ceaec49a622cd74b8df24b1016b16ac0bbf0c9c43d921");
  // SHA-256 of no input at all, so a null record and an empty record have different digests.
  EXPECT_EQ(Hex(Hash(nullptr)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TableSchemaHashTest, SortsNameListsInPlace) {
  TableSchema t = Fixture();
  (void)Hash(&t);
  // The fixture has b before a here. Position 1 still holds the two-column constraint although
  // "orders_check" sorts before "orders_pkey": Hash sorts the names inside an entry but leaves the
  // entries themselves where they were. The index check below relies on the same.
  EXPECT_EQ(t.constraints(1).column_names(0), "a");
  EXPECT_EQ(t.constraints(1).column_names(1), "b");
  EXPECT_EQ(t.indexes(1).column_names(0), "a");
  EXPECT_EQ(t.partition().partition_columns(0), "a");
}

TEST(TableSchemaHashTest, WhatCountsAndWhatDoesNot) {
  struct Case {
    const char* change;
    std::function<void(TableSchema&)> apply;
    // True when the changed record must still have the digest of the untouched fixture.
    bool same;
  };
  // A change expected to alter the digest has to differ from the fixture's own value. That is why
  // "unique" works on index 1, as index 0 is unique already, and "nullable" on id, as a and b are
  // nullable already.
  const Case cases[] = {
      {"index order", [](TableSchema& t) { t.mutable_indexes()->SwapElements(0, 1); }, true},
      {"constraint order", [](TableSchema& t) { t.mutable_constraints()->SwapElements(0, 1); },
       true},
      {"constraint column order",
       [](TableSchema& t) { t.mutable_constraints(1)->mutable_column_names()->SwapElements(0, 1); },
       true},
      {"index column order",
       [](TableSchema& t) { t.mutable_indexes(1)->mutable_column_names()->SwapElements(0, 1); },
       true},
      {"partition column order",
       [](TableSchema& t) {
         t.mutable_partition()->mutable_partition_columns()->SwapElements(0, 1);
       },
       true},
      {"column description",
       [](TableSchema& t) { (*t.mutable_columns())["a"].set_description("other"); }, true},
      {"index ddl", [](TableSchema& t) { t.mutable_indexes(0)->set_ddl("CREATE INDEX x"); }, true},
      {"no separators: ab+c as a+bc",
       [](TableSchema& t) {
         // "orders" + "sales" and "orderss" + "ales" both feed the bytes "orderssales". Putting a
         // separator or a length between the fields would change existing digests.
         t.set_name("orderss");
         t.set_description("ales");
       },
       true},
      {"nullable", [](TableSchema& t) { (*t.mutable_columns())["id"].set_is_nullable(true); },
       false},
      {"default", [](TableSchema& t) { (*t.mutable_columns())["a"].set_default_value("'x'"); },
       false},
      {"constraint definition",
       [](TableSchema& t) { t.mutable_constraints(1)->set_definition("CHECK (a = b)"); }, false},
      {"unique", [](TableSchema& t) { t.mutable_indexes(1)->set_unique(true); }, false},
      {"nulls_not_distinct",
       [](TableSchema& t) { t.mutable_indexes(1)->set_nulls_not_distinct(false); }, false},
      {"primary", [](TableSchema& t) { t.mutable_indexes(1)->set_primary(true); }, false},
      {"exclusion", [](TableSchema& t) { t.mutable_indexes(1)->set_exclusion(true); }, false},
      {"immediate", [](TableSchema& t) { t.mutable_indexes(1)->set_immediate(true); }, false},
      {"sync_status", [](TableSchema& t) { t.mutable_frov()->set_sync_status(sv1::DISABLED); },
       false},
      {"column moved to another name",
       [](TableSchema& t) {
         // A copy, because the erase destroys the entry that at() refers to. The copy keeps the
         // name "a" inside the value while its map key becomes "c".
         sv1::Column c = t.columns().at("a");
         t.mutable_columns()->erase("a");
         (*t.mutable_columns())["c"] = c;
       },
       false},
  };
  TableSchema base = Fixture();
  const std::string want = Hash(&base);
  for (const Case& c : cases) {
    // A new fixture for each case keeps changes from adding up, and the positions used by the
    // cases refer to the fixture's order.
    TableSchema t = Fixture();
    c.apply(t);
    EXPECT_EQ(Hash(&t) == want, c.same) << c.change;
  }
}

TEST(TableSchemaHashTest, SyncStatusEntersByName) {
  // With only the status set, the frov digest is: empty tiered digest, four
  // format bytes, the status name, two empty digests. A status without a
  // name enters as its digits.
  auto frov_only = [](int status) {
    TableSchema t;
    t.mutable_frov()->set_sync_status(static_cast<sv1::TableSyncStatus>(status));
    return t;
  };
  TableSchema enabled = frov_only(sv1::ENABLED);
  // 7 has no name in the enumeration, so the text "7" goes into the digest where ENABLED feeds its
  // name.
  TableSchema unknown = frov_only(7);
  EXPECT_EQ(Hex(Hash(&enabled)),
            "5c9d6e7536d9f267c4ff1c241fd110cf29ad163dda391aba88bf5b6571d402f3");
  EXPECT_EQ(Hex(Hash(&unknown)),
            "d8897c60ed69beededa9f761450a56e1178a4967df88a489f4195571c255e648");
}

TEST(TableSchemaTest, PublicTableType) {
  struct Case {
    const char* record;
    TableType want;
  };
  // Without frov the record's own type decides. For a base table with frov, the status comes
  // first: DISABLED defers to the format, INITIAL_OFFLOAD gives HEAP, ENABLED gives HTAP even with
  // format DELTA, and no status gives TABLE_TYPE_UNSPECIFIED whatever the format. For a
  // partitioned table the mere presence of tiered_table, even empty, gives TIERED.
  const Case cases[] = {
      {"type: BASE_TABLE", TableType::HEAP},
      {"type: TOAST_TABLE", TableType::HEAP},
      {"type: BASE_TABLE frov { sync_status: DISABLED format: ICEBERG }", TableType::ICEBERG},
      {"type: BASE_TABLE frov { sync_status: DISABLED format: DELTA }", TableType::DELTA},
      {"type: BASE_TABLE frov { sync_status: DISABLED }", TableType::TABLE_TYPE_UNSPECIFIED},
      {"type: BASE_TABLE frov { sync_status: INITIAL_OFFLOAD }", TableType::HEAP},
      {"type: BASE_TABLE frov { sync_status: ENABLED format: DELTA }", TableType::HTAP},
      {"type: BASE_TABLE frov { format: DELTA }", TableType::TABLE_TYPE_UNSPECIFIED},
      {"type: VIEW", TableType::VIEW},
      {"type: MATERIALIZED_VIEW", TableType::MATERIALIZED_VIEW},
      {"type: FOREIGN_TABLE", TableType::FOREIGN_TABLE},
      {"type: PARTITIONED_TABLE frov { tiered_table {} }", TableType::TIERED},
      {"type: PARTITIONED_TABLE frov { format: ICEBERG }", TableType::PARTITIONED},
      {"type: PARTITIONED_TABLE", TableType::PARTITIONED},
      {"type: UNSPECIFIED", TableType::TABLE_TYPE_UNSPECIFIED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TableTypeOf(ParseTableSchema(c.record)), c.want) << c.record;
}

// The record's table type is the public schema's: every published value,
// by name and number.
TEST(TableSchemaTest, PublicTableTypeIsThePublishedEnumeration) {
  const std::pair<TableType, const char*> mirrored[] = {
      {TableType::TABLE_TYPE_UNSPECIFIED, "TABLE_TYPE_UNSPECIFIED"},
      {TableType::HEAP, "HEAP"},
      {TableType::DELTA, "DELTA"},
      {TableType::ICEBERG, "ICEBERG"},
      {TableType::HTAP, "HTAP"},
      {TableType::TIERED, "TIERED"},
      {TableType::PARTITIONED, "PARTITIONED"},
      {TableType::VIEW, "VIEW"},
      {TableType::FOREIGN_TABLE, "FOREIGN_TABLE"},
      {TableType::MATERIALIZED_VIEW, "MATERIALIZED_VIEW"},
  };
  const google::protobuf::EnumDescriptor& published = *sentr::api::v1::TableType_descriptor();
  // The equal count together with the lookup of each name shows that neither side has a value the
  // other lacks. A value added to the published enumeration fails here until it is mirrored.
  EXPECT_EQ(published.value_count(), static_cast<int>(std::size(mirrored)));
  for (const auto& [value, name] : mirrored) {
    const google::protobuf::EnumValueDescriptor* v = published.FindValueByName(name);
    // ASSERT rather than EXPECT, since the next line dereferences v.
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->number(), static_cast<int>(value)) << name;
  }
}

TEST(TableSchemaTest, ValueAndScanRoundTrip) {
  TableSchema t = Fixture();
  // The record has not been hashed, so its lists are still unsorted and the round trip also shows
  // that their order survives.
  const std::string json = Value(t);
  // Protocol names, enumerations as numbers, defaults left out.
  EXPECT_NE(json.find("\"data_type\":\"integer\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\":1"), std::string::npos) << json;
  // No index in the fixture sets exclusion, so the key must not appear anywhere.
  EXPECT_EQ(json.find("\"exclusion\""), std::string::npos) << json;
  // The same JSON is scanned once as a string value and once as bytes; both must be accepted.
  for (const db::Value& stored : {db::Value(json), db::Value(db::Bytes{json})}) {
    TableSchema back;
    Scan(back, stored);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, t)) << back.DebugString();
  }
}

TEST(TableSchemaTest, ScanFailures) {
  TableSchema t;
  try {
    Scan(t, db::Value(int64_t{42}));
    // Without this line a Scan that accepts the number would pass unnoticed. FAIL returns from the
    // test and throws nothing, so the handler below does not see it.
    FAIL() << "a number scanned";
  } catch (const std::exception& e) {
    // The wording is compared exactly, including the type name of the rejected value.
    EXPECT_STREQ(e.what(), "type assertion to []byte failed, type int64");
  }
  // The JSON stops after the colon. Only the fact that something is thrown is checked, not its
  // type or text.
  EXPECT_ANY_THROW(Scan(t, db::Value("{\"name\": ")));
}

}  // namespace
}  // namespace sentrel::schema
