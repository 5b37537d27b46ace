/*
 * Pins the summary hash, the protobuf form and the 128-bit FNV-1a digest of the DDL upload to
 * fixed results, so a change to the hashed text or the arithmetic shows up here.
 */
#include "schema/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/ddl/extracted_upload.h"

namespace sentrel::schema {
namespace {

TEST(SummaryHashTest, Vectors) {
  const SchemaInfoSummary public_row{"public", 3, 5};
  const SchemaInfoSummary sales_row{"sales", 0, 2};
  EXPECT_EQ(public_row.ToBytes(), "public|3|5");
  EXPECT_EQ(SummaryHash({public_row}), "8ebd2dc8");
  EXPECT_EQ(SummaryHash({public_row, sales_row}), "d9ab72b2");
  // With no rows the hasher's starting state is printed unchanged.
  EXPECT_EQ(SummaryHash({}), "811c9dc5");
  EXPECT_NE(SummaryHash({sales_row, public_row}), "d9ab72b2");
  // Size and dependencies do not enter the hash; the counts do.
  SchemaInfoSummary sized = public_row;
  sized.schema_size = 4096;
  sized.dependencies = {"sales"};
  EXPECT_EQ(SummaryHash({sized}), "8ebd2dc8");
  sized.object_count = 6;
  EXPECT_NE(SummaryHash({sized}), "8ebd2dc8");
  // Rows are concatenated without a delimiter.
  SummaryHasher concatenated;
  concatenated.Add("a|1|2b|3|4");
  // A single row named "a|1|2b" and the two rows below both yield the text "a|1|2b|3|4", hence the
  // same hash.
  EXPECT_EQ(SummaryHash({{"a|1|2b", 3, 4}}), concatenated.Hex());
  EXPECT_EQ(SummaryHash({{"a", 1, 2}, {"b", 3, 4}}), [] {
    SummaryHasher h;
    h.Add("a|1|2b|3|4");
    return h.Hex();
  }());
}

TEST(SummaryTest, ToProtoCopiesAllFields) {
  SchemaInfoSummary s{"public", 3, 5, 4096, {"sales", "util"}};
  // The text printer goes by field number, which is why dependencies come before schema_size
  // although the struct has them the other way round.
  EXPECT_EQ(s.ToProto().ShortDebugString(),
            R"(name: "public" table_count: 3 object_count: 5 dependencies: "sales" )"
            R"(dependencies: "util" schema_size: 4096)");
}

TEST(Fnv1a128Test, Vectors) {
  auto hex = [](std::string_view input) {
    ddl::Fnv1a128 h;
    h.Add(input);
    auto d = h.Digest();
    return HexBytes(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  EXPECT_EQ(hex(""), "6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(hex("abc"), "a68d622cec8b5822836dbc7977af7f3b");
  // Feeding "a" and then "bc" must equal feeding "abc" at once, so callers may split input
  // anywhere.
  ddl::Fnv1a128 split;
  split.Add("a");
  split.Add("bc");
  auto d = split.Digest();
  EXPECT_EQ(HexBytes(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            hex("abc"));
}

}  // namespace
}  // namespace sentrel::schema
