#include "link/stream/recent_writes.h"

#include <gtest/gtest.h>

#include <string>

namespace sentrel::link::stream {
namespace {

TEST(ParseRefusedSizeTest, ReadsTheSizeAndLimitOfEitherServersText) {
  struct Case {
    std::string text;
    std::optional<size_t> bytes, limit;
  } cases[] = {
      // A server of the C++ library and one of the JavaScript library.
      {"Received message larger than max (21089008 vs. 4194304)", 21089008, 4194304},
      {"Received message larger than max (21089008 vs 4194304)", 21089008, 4194304},
      {"error receiving request: Received message larger than max (6000123 vs 4194304)", 6000123,
       4194304},
      {"Sent message larger than max (70000000 vs. 67108864)", 70000000, 67108864},
      {"Received message larger than max (21089008 vs 4194304", std::nullopt, std::nullopt},
      {"Received message larger than max (x vs 4194304)", std::nullopt, std::nullopt},
      {"Received message larger than max (99999999999999999999999 vs 1)", std::nullopt,
       std::nullopt},
      {"quota exceeded", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<RefusedSize> got = ParseRefusedSize(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, *c.bytes);
      EXPECT_EQ(got->limit, *c.limit);
    }
  }
}

TEST(RecentWritesTest, KeepsTheLatestWritesWithinItsBytes) {
  RecentWrites writes;
  // Ids as long as a peer may make them are clipped, not kept whole.
  const std::string long_id(10000, 'i');
  for (size_t i = 0; i < 1000; ++i) {
    writes.Add({.message_id = std::to_string(i) + long_id,
                .correlation_id = long_id,
                .runner_id = long_id,
                .bytes = 100 + i});
    EXPECT_LE(writes.held_bytes(), RecentWrites::kMaxBytes);
  }
  EXPECT_GT(writes.size(), 4u);
  std::optional<WrittenMessage> latest = writes.Find(1099);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->message_id.substr(0, 3), "999");
  EXPECT_EQ(latest->message_id.size(), RecentWrites::kMaxIdBytes);
  EXPECT_FALSE(writes.Find(100));  // the oldest are gone

  // Of two writes of one size, the latest is named.
  writes.Add({.message_id = "a", .bytes = 7});
  writes.Add({.message_id = "b", .bytes = 7});
  EXPECT_EQ(writes.Find(7)->message_id, "b");
}

}  // namespace
}  // namespace sentrel::link::stream
