/*
 * Checks the comparison on messages parsed from one base text. The first test changes one of two
 * fresh copies per case and expects both a result and the rule number in the debug log, or no
 * debug entry at all. The second reorders one copy and then inspects both, because the lists are
 * sorted in place and callers can see that.
 */
#include "schema/equal.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/log_capture.h"

namespace sentrel::schema {
namespace {

namespace ingest = ::sentrel_ingest::v1;

// A parse error is reported with the offending text but does not stop the test, as a fatal
// assertion cannot be used in a function that returns a value.
ingest::FullSchema Parse(const std::string& text) {
  ingest::FullSchema s;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &s)) << text;
  return s;
}

// Two databases, extensions in several versions, one table with two indexes.
constexpr const char* kBase = R"pb(
  resource_id: "res-1"
  databases {
    key: "app"
    value {
      name: "app"
      encoding: "UTF8"
      tablespace: "pg_default"
      extensions { name: "citext" version: "1.6" schema_name: "public" }
      extensions { name: "cube" version: "1.5" schema_name: "public" }
      schemas {
        key: "public"
        value {
          name: "public"
          tables {
            key: "t"
            value {
              name: "t"
              type: "BASE TABLE"
              indexes { text: "CREATE INDEX a ON t (a)" }
              indexes { text: "CREATE INDEX b ON t (b)" }
              constraints { text: "PRIMARY KEY (id)" }
              columns {
                key: "id"
                value { name: "id" type: "integer" }
              }
            }
          }
        }
      }
    }
  }
  databases {
    key: "postgres"
    value { name: "postgres" encoding: "UTF8" }
  }
  available_extensions { name: "cube" default_version: "1.5" requirements: "b" requirements: "a" }
  available_extensions { name: "citext" default_version: "1.6" }
  available_extensions { name: "citext" default_version: "1.6" trusted: true }
)pb";

TEST(EqualTest, Table) {
  // `change` is applied to the second message only; the first stays as parsed.
  struct Case {
    const char* name;
    std::function<void(ingest::FullSchema&)> change;
    bool equal;
    const char* debug;  // the rule logged, or ""
  };
  // Returns a reference into the message, so edits through it take effect there. The last step
  // uses at(), which needs the table to exist and does not add an empty one.
  auto table = [](ingest::FullSchema& s) -> ingest::Table& {
    return (*(*s.mutable_databases())["app"].mutable_schemas())["public"].mutable_tables()->at("t");
  };
  const Case cases[] = {
      {"unchanged", [](ingest::FullSchema&) {}, true, ""},
      {"map order",
       [](ingest::FullSchema& s) {
         // Rebuilds the database map with the keys inserted in the reverse order. The copy carries
         // over all the top-level fields set in the base text, so nothing else differs.
         ingest::FullSchema copy;
         copy.set_resource_id(s.resource_id());
         (*copy.mutable_databases())["postgres"] = s.databases().at("postgres");
         (*copy.mutable_databases())["app"] = s.databases().at("app");
         *copy.mutable_available_extensions() = s.available_extensions();
         s = copy;
       },
       true, ""},
      {"extension order",
       [](ingest::FullSchema& s) {
         // cube moves to the end; the two citext entries keep their order.
         s.mutable_available_extensions()->SwapElements(0, 1);
         // The list starts as cube, citext, trusted citext. The first swap gives citext, cube,
         // trusted citext and this one citext, trusted citext, cube.
         s.mutable_available_extensions()->SwapElements(1, 2);
         // Cube is now at index 2; swapping its requirements turns b, a into a, b, which must not
         // matter either.
         s.mutable_available_extensions(2)->mutable_requirements()->SwapElements(0, 1);
         auto& db = (*s.mutable_databases())["app"];
         db.mutable_extensions()->SwapElements(0, 1);
       },
       true, ""},
      {"installed-extension schema ignored",
       [](ingest::FullSchema& s) {
         (*s.mutable_databases())["app"].mutable_extensions(0)->set_schema_name("ext");
       },
       true, ""},
      {"index order",
       [&](ingest::FullSchema& s) { table(s).mutable_indexes()->SwapElements(0, 1); }, true, ""},
      {"same-name entries in another order",
       [](ingest::FullSchema& s) { s.mutable_available_extensions()->SwapElements(1, 2); }, false,
       ""},
      {"same names, other versions",
       [](ingest::FullSchema& s) { s.mutable_available_extensions(0)->set_default_version("1.4"); },
       false, ""},
      {"one index text changed",
       [&](ingest::FullSchema& s) {
         // The changed text still sorts second, so the first pair matches and the difference
         // appears at index 1.
         table(s).mutable_indexes(1)->set_text("CREATE INDEX b ON t (b, a)");
       },
       false, "4"},
      {"a column type changed",
       [&](ingest::FullSchema& s) { table(s).mutable_columns()->at("id").set_type("bigint"); },
       false, "6"},
      {"another database name",
       [](ingest::FullSchema& s) {
         // A copy is taken because erasing the key destroys the value in the map. The number of
         // databases stays at two, so the size check passes and the failed lookup of "postgres"
         // has to find the difference.
         sentrel_ingest::v1::Database moved = s.databases().at("postgres");
         s.mutable_databases()->erase("postgres");
         moved.set_name("other");
         (*s.mutable_databases())["other"] = moved;
       },
       false, ""},
      {"resource id", [](ingest::FullSchema& s) { s.set_resource_id("res-2"); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps the entries of earlier cases out of the count.
    testing::LogCapture logs;
    // Both messages are parsed anew, since a comparison reorders their lists and would affect the
    // next case.
    ingest::FullSchema a = Parse(kBase);
    ingest::FullSchema b = Parse(kBase);
    c.change(b);
    EXPECT_EQ(Equal(&a, &b), c.equal);
    std::vector<std::string> debug;
    // Entries of other levels are ignored.
    for (const auto& e : logs.Entries()) {
      if (e.value("level", "") == "debug") debug.push_back(e.value("msg", ""));
    }
    if (*c.debug == '\0') {
      EXPECT_TRUE(debug.empty());
    } else {
      // Exactly one entry is expected: the comparison stops at the first rule that fails.
      EXPECT_EQ(debug, std::vector<std::string>{c.debug});
    }
  }
  ingest::FullSchema a = Parse(kBase);
  // Two absent schemas count as equal, while one absent side differs from any present one,
  // whichever side it is.
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
}

TEST(EqualTest, SortsTheListsInPlace) {
  ingest::FullSchema a = Parse(kBase), b = Parse(kBase);
  // The two swaps move cube behind both citext entries, so the messages enter in different orders
  // and must leave in the same one.
  b.mutable_available_extensions()->SwapElements(0, 1);
  b.mutable_available_extensions()->SwapElements(1, 2);
  ASSERT_TRUE(Equal(&a, &b));
  // Stable by name: the two citext entries keep their order.
  for (const auto* s : {&a, &b}) {
    EXPECT_EQ(s->available_extensions(0).name(), "citext");
    EXPECT_FALSE(s->available_extensions(0).trusted());
    EXPECT_TRUE(s->available_extensions(1).trusted());
    EXPECT_EQ(s->available_extensions(2).name(), "cube");
    // The base text lists b before a, so this shows that the requirements were sorted too.
    EXPECT_EQ(s->available_extensions(2).requirements(0), "a");
  }
}

}  // namespace
}  // namespace sentrel::schema
