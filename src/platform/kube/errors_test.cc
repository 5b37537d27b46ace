/*
 * Checks how ErrorFromResponse picks reason, message and type, and that the type can still be
 * found after wrapping. The first test runs a table of bodies through a rethrow and then checks
 * that the reason beats the code; the second nests a 404 inside another exception.
 */
#include "platform/kube/errors.h"

#include <gtest/gtest.h>

namespace sentrel::platform::kube {
namespace {

TEST(ErrorFromResponseTest, StatusBodiesAndBareCodes) {
  // The last two fields are the expected results, not input.
  struct Case {
    int code;
    std::string body;
    std::string reason;
    std::string message;
  };
  for (
      const Case& c : std::vector<Case>{
          {404,
           R"({"kind":"Status","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})",
           "NotFound", R"(pods "x" not found)"},
          {409, R"({"kind":"Status","reason":"AlreadyExists","message":"exists"})", "AlreadyExists",
           "exists"},
          // No Status: the body text, and the reason of the code.
          {503, "upstream connect error\n", "ServiceUnavailable", "upstream connect error"},
          {500, "", "InternalError", "the server responded with status 500"},
          {418, "", "", "the server responded with status 418"},
      }) {
    // rethrow_exception never returns, so the checks in the handler run for each case. Catching
    // the base class accepts whichever derived type was made.
    try {
      std::rethrow_exception(ErrorFromResponse(c.code, c.body));
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The reason wins over the code: 409 AlreadyExists is not a conflict.
  std::exception_ptr exists =
      ErrorFromResponse(409, R"({"kind":"Status","reason":"AlreadyExists"})");
  EXPECT_TRUE(IsAlreadyExists(exists));
  EXPECT_FALSE(IsConflict(exists));
}

TEST(ErrorFromResponseTest, FoundThroughWrapping) {
  try {
    try {
      // With an empty body the type rests on the code 404 alone.
      std::rethrow_exception(ErrorFromResponse(404, ""));
    } catch (...) {
      throw Wrap("failed to get the image set");
    }
  } catch (const std::exception& e) {
    // The exception caught here is the outer one, so a match shows that the cause was searched
    // too.
    EXPECT_TRUE(IsNotFound(e));
    EXPECT_FALSE(IsGone(e));
  }
}

}  // namespace
}  // namespace sentrel::platform::kube
