/*
 * Checks the rewrite of named arguments by comparing text and name order, and the binding of
 * values on top of it.
 */
#include "db/args.h"

#include <gtest/gtest.h>

namespace sentrel::db::internal {
namespace {

TEST(RewriteNamedArgsTest, RewritesOnlySQLProper) {
  struct Case {
    std::string sql, want;
    std::vector<std::string> names;
  };
  // Each kind of skipped text is followed by a real argument where possible, so a skip that ends
  // too early or too late shows up in the text or the names. In the E'...' case the backslash
  // escapes the quote, so the literal ends only after @a.
  const Case cases[] = {
      {"SELECT @a, @b, @a", "SELECT $1, $2, $1", {"a", "b"}},
      {"SELECT @a::int + 1", "SELECT $1::int + 1", {"a"}},
      {"SELECT '@a', @b", "SELECT '@a', $1", {"b"}},
      {"SELECT 'it''s @a', @b", "SELECT 'it''s @a', $1", {"b"}},
      {"SELECT E'\\' @a', @b", "SELECT E'\\' @a', $1", {"b"}},
      {"SELECT \"col@a\" FROM t WHERE x = @b", "SELECT \"col@a\" FROM t WHERE x = $1", {"b"}},
      {"SELECT 1 -- @a\n, @b", "SELECT 1 -- @a\n, $1", {"b"}},
      {"SELECT /* @a /* nested @b */ @c */ @d", "SELECT /* @a /* nested @b */ @c */ $1", {"d"}},
      {"SELECT $$ @a $$, $fn$ @b $fn$, @c", "SELECT $$ @a $$, $fn$ @b $fn$, $1", {"c"}},
      {"SELECT tags @> @t, x <@ y, a @@ b", "SELECT tags @> $1, x <@ y, a @@ b", {"t"}},
  };
  for (const Case& c : cases) {
    NamedSQL got = RewriteNamedArgs(c.sql);
    EXPECT_EQ(got.sql, c.want) << c.sql;
    EXPECT_EQ(got.names, c.names) << c.sql;
  }
}

TEST(BindTest, LooksUpNamesAndFailsOnMissingOnes) {
  BoundStatement b = Bind("UPDATE t SET a = @a WHERE id = @id AND a <> @a",
                          NamedArgs{{"id", 7}, {"a", "x"}, {"unused", 1}});
  // @a comes first in the statement and takes $1 both times, which leaves two parameters for three
  // uses.
  EXPECT_EQ(b.sql, "UPDATE t SET a = $1 WHERE id = $2 AND a <> $1");
  ASSERT_EQ(b.params.size(), 2u);
  EXPECT_EQ(b.params[0], Value("x"));
  EXPECT_EQ(b.params[1], Value(7));

  // An empty NamedArgs still counts as named, so the text is scanned and the lookup fails.
  EXPECT_THROW(Bind("SELECT @missing", NamedArgs{}), Error);
  // A numbered placeholder would collide with the rewritten ones.
  EXPECT_THROW(Bind("SELECT $1, @a", NamedArgs{{"a", 1}}), Error);
  // Numbered arguments pass as they are.
  BoundStatement n = Bind("SELECT '@a', $1", {1});
  // With numbered arguments the text is not scanned at all.
  EXPECT_EQ(n.sql, "SELECT '@a', $1");
  EXPECT_EQ(n.params.size(), 1u);
}

}  // namespace
}  // namespace sentrel::db::internal
