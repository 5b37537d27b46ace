/*
 * Checks that wrapping an exception puts new text before the old message while the cause stays
 * findable by its type, and that an expired deadline counts as a cancellation but not the other
 * way round.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

class DsnInvalid : public Error {
 public:
  using Error::Error;
};

TEST(ErrorTest, WrapKeepsCauseAndText) {
  try {
    try {
      throw DsnInvalid("bad dsn");
    } catch (...) {
      // No cause is passed, so it has to come from the DsnInvalid being handled in this block.
      throw Wrap("failed to connect");
    }
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to connect: bad dsn");
    EXPECT_TRUE(IsError<DsnInvalid>(e));
    EXPECT_FALSE(IsError<CanceledError>(e));
    ASSERT_NE(FindError<DsnInvalid>(e), nullptr);
    EXPECT_STREQ(FindError<DsnInvalid>(e)->what(), "bad dsn");
  }
}

TEST(ErrorTest, CancellationKinds) {
  DeadlineExceededError d;
  EXPECT_STREQ(d.what(), "context deadline exceeded");
  EXPECT_TRUE(IsError<CanceledError>(d));
  EXPECT_FALSE(IsError<DeadlineExceededError>(CanceledError()));
  EXPECT_TRUE(IsError<DeadlineExceededError>(
      std::make_exception_ptr(Wrap("x", std::make_exception_ptr(d)))));
}

}  // namespace
}  // namespace sentrel
