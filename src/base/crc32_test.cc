/*
 * Checks the standard CRC-32 check value, whole and in two pieces, plus empty input.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

TEST(Crc32Test, StandardCheckValueWholeAndContinued) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

}  // namespace
}  // namespace sentrel
