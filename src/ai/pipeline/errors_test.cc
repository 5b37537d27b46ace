/*
 * Checks that pipeline errors are recognised by type through wrapping and that their texts come
 * out exactly.
 */
#include "ai/pipeline/errors.h"

#include <gtest/gtest.h>

namespace sentrel::ai::pipeline {
namespace {

// Two nested wraps each put their prefix in front, and the original error with its fields can
// still be found underneath.
TEST(PipelineErrorsTest, NotFoundIsFoundThroughWrappings) {
  try {
    try {
      try {
        throw NewNotFoundError("p1", "db1");
      } catch (...) {
        throw Wrap("failed to get pipeline");
      }
    } catch (...) {
      throw Wrap("failed to refresh resources");
    }
  } catch (const Error& e) {
    EXPECT_TRUE(IsNotFoundError(e));
    EXPECT_FALSE(IsKBTableNotFoundError(e));
    EXPECT_STREQ(e.what(),
                 "failed to refresh resources: failed to get pipeline: pipeline p1 not found in "
                 "database db1");
    EXPECT_EQ(FindError<NotFoundError>(e)->pipelineName(), "p1");
  }
  // The same text in a plain Error does not match, because the test goes by type and not by
  // message.
  EXPECT_FALSE(IsNotFoundError(Error("pipeline p1 not found in database db1")));
}

TEST(PipelineErrorsTest, KBTableNotFoundShowsTheNameEscapedThenPlain) {
  // The name is my "kb"\x, so the quoted mention must escape both the quotes and the backslash.
  KBTableNotFoundError e = NewKBTableNotFoundError("my \"kb\"\\x");
  EXPECT_STREQ(e.what(),
               "kb_table_name \"my \\\"kb\\\"\\\\x\" is not a registered knowledge base or "
               "visual_pipeline_user may not have SELECT and INSERT permissions on "
               "kb_table_name my \"kb\"\\x");
  EXPECT_TRUE(IsKBTableNotFoundError(Wrap("failed to apply", std::make_exception_ptr(e))));
  EXPECT_STREQ(MNEXExtensionNotAvailableError().what(),
               "MNEX extension is not available in the operand");
}

}  // namespace
}  // namespace sentrel::ai::pipeline
