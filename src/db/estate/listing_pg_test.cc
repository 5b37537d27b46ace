/*
 * Checks how two estate queries treat one item with two rows when asked about a time half an hour
 * back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/estate/estate_test_db.h"
#include "sentr/public/v1/estate.pb.h"

namespace sentrel::db::estate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ListingTest = EstateDbTest;

TEST_F(ListingTest, WindowLeavesOutItemsWhoseLatestRowIsOutside) {
  Insert("p1", "r1", "k8s/cluster", 3600, {}, true);
  Insert("p1", "r1", "k8s/cluster", 0, {}, true);
  ListQuery q;
  q.project_ids = {"p1"};
  q.at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                 std::chrono::minutes(30));
  EXPECT_THAT(repo_->GetV2(EstateTestCtx(), q), IsEmpty());
  // Get finds the item at that same time, so the empty GetV2 result above cannot come from missing
  // rows.
  EXPECT_EQ(repo_->Get(EstateTestCtx(), {"p1"}, {}, q.at, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace sentrel::db::estate
