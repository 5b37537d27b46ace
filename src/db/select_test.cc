/*
 * Checks the builder by comparing whole SQL strings and value lists, so spacing, clause order and
 * numbering are all pinned. No database is involved.
 */
#include "db/select.h"

#include <gtest/gtest.h>

namespace sentrel::db {
namespace {

TEST(SelectBuilderTest, NumbersPlaceholdersInOrderOfAppearance) {
  SelectBuilder q =
      SelectBuilder()
          .Columns({"p.name", "pm.rows"})
          .From("mnex.pipelines p")
          .Join("LEFT JOIN mnex.metrics pm ON pm.name = p.name AND pm.kind = ?", {"k"})
          .Where("p.owner = ?", {"visual_pipeline_user"})
          .Where("p.tags ?? ? OR p.id = ?", {"t", 3})
          .OrderBy("p.name")
          .Limit(10)
          .Offset(20);
  SelectBuilder::Statement s = q.ToSql();
  EXPECT_EQ(s.sql,
            "SELECT p.name, pm.rows FROM mnex.pipelines p LEFT JOIN mnex.metrics pm ON pm.name = "
            "p.name AND pm.kind = $1 WHERE (p.owner = $2) AND (p.tags ? $3 OR p.id = $4) ORDER BY "
            "p.name LIMIT 10 OFFSET 20");
  EXPECT_EQ(s.args, (std::vector<Value>{"k", "visual_pipeline_user", "t", 3}));
  // One placeholder with no value throws, and only once `ToSql` runs.
  EXPECT_THROW(SelectBuilder().Columns({"1"}).From("t").Where("a = ?", {}).ToSql(), Error);
}

// Applies the same options to a listing and to its count, as a paged listing would.
TEST(SelectOptionTest, CountStatementTakesOnlyCountedOptions) {
  std::vector<SelectOption> options = {
      WithProjectID("p1"),
      SelectOptionAdaptor([](SelectBuilder b) { return std::move(b.Limit(5)); }, false),
      WithResourceID("r1"),
  };
  SelectBuilder rows = SelectBuilder().Columns({"*"}).From("t");
  SelectBuilder count = SelectBuilder().Columns({"COUNT(*) AS count"}).From("t");
  for (const SelectOption& o : options) {
    // `Apply` takes the builder by value and returns the changed one, so the result has to be
    // assigned back.
    rows = o.Apply(std::move(rows));
    if (o.IncludeInCount()) count = o.Apply(std::move(count));
  }
  EXPECT_EQ(rows.ToSql().sql,
            "SELECT * FROM t WHERE (project_id = $1) AND (resource_id = $2) LIMIT 5");
  // The limit option was skipped for the count, so both removals find nothing set and must leave
  // the statement intact.
  SelectBuilder::Statement c = count.RemoveLimit().RemoveOffset().ToSql();
  EXPECT_EQ(c.sql,
            "SELECT COUNT(*) AS count FROM t WHERE (project_id = $1) AND (resource_id = $2)");
  EXPECT_EQ(c.args, (std::vector<Value>{"p1", "r1"}));
}

}  // namespace
}  // namespace sentrel::db
