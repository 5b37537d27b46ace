#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connect.h"
#include "db/quote.h"
#include "testing/postgres.h"

namespace sentrel::db {
namespace {

// The server is the reference: every keyword it knows and a few names that
// must be quoted or must stay bare come out as its own quote_ident and
// quote_literal write them.
TEST(QuoteTest, MatchesTheServersQuoting) {
  std::string dsn;
  SENTREL_REQUIRE_TEST_PG(dsn);
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::unique_ptr<Pgx> pool = Connect(ctx, dsn, "sentrel-test");

  std::vector<std::string> names = {
      "sales",
      "_x1",
      "Sales",
      "sales data",
      "My-Schema",
      "1abc",
      "a\"b",
      "x'; DROP TABLE t; --",
      "é",
      "",
      "a.b",
      "it's",
      "back\\slash",
      "user",
      "name",
      "public",
      "visual_pipeline_user",
  };
  Rows keywords = pool->Query(ctx, "SELECT word FROM pg_get_keywords()");
  while (keywords.Next()) {
    std::string word;
    keywords.Scan(word);
    names.push_back(word);
  }
  ASSERT_GT(names.size(), 400u);
  for (const std::string& name : names) {
    std::string ident, literal;
    pool->QueryRow(ctx, "SELECT quote_ident($1), quote_literal($1)", {name}).Scan(ident, literal);
    EXPECT_EQ(QuoteIdent(name), ident) << name;
    EXPECT_EQ(QuoteLiteral(name), literal) << name;
  }
}

}  // namespace
}  // namespace sentrel::db
