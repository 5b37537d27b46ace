#include "agent/platform_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lazy_library.h"
#include "db/connect.h"
#include "db/errors.h"
#include "testing/log_capture.h"

namespace sentrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kNowhere = "postgres://u:pw-secret@127.0.0.1:1/x?sslmode=disable";

std::exception_ptr Caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The real loader's failures, wrapped as db::Connect wraps them: the DSN is
// parsed with the library, and a function missing from it shows in the ping.
std::exception_ptr LibraryMissing() {
  static LazyLibrary missing("libsentrel-does-not-exist.so.5");
  return Caught([] { missing.Load(); });
}
std::exception_ptr FunctionMissing() {
  static LazyLibrary libm("libm.so.6");
  return Caught([] { libm.Symbol("PQsentrelNoSuchFunction"); });
}

TEST(OpenPlatformPoolTest, AnUnusableClientLibraryEndsAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string library_error;
  } cases[] = {
      {"library missing",
       [] { throw db::DsnInvalidError(db::MaskDSN(kNowhere), LibraryMissing()); },
       "cannot load libsentrel-does-not-exist.so.5: "},
      {"function missing", [] { throw db::PingError(db::MaskDSN(kNowhere), FunctionMissing()); },
       "cannot find PQsentrelNoSuchFunction in libm.so.6: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    int attempts = 0;
    PlatformPoolOptions options{.attempts = 5, .delay = std::chrono::milliseconds(1)};
    options.connect = [&](const Context&, const std::string&) -> std::unique_ptr<db::Pgx> {
      ++attempts;
      c.fail();
      return nullptr;
    };
    try {
      OpenPlatformPool(Context::Background(), kNowhere, "service database", options);
      FAIL() << "opened";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith("failed to open the service database pool: the PostgreSQL "
                                       "client library is not usable: " +
                                       c.library_error));
      EXPECT_THAT(e.what(), Not(HasSubstr("invalid Postgres DSN")));
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(logs.Count("failed to open the service database pool, retrying"), 0);
  }
}

TEST(OpenPlatformPoolTest, AServerNotAnsweringIsRetriedThenReported) {
  testing::LogCapture logs;
  PlatformPoolOptions options{.attempts = 3, .delay = std::chrono::milliseconds(1)};
  try {
    OpenPlatformPool(Context::Background(), kNowhere, "application database", options);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("failed to open the application database pool: unable to "
                                     "ping Postgres database"));
    EXPECT_THAT(e.what(), Not(HasSubstr("pw-secret")));
  }
  EXPECT_EQ(logs.Count("failed to open the application database pool, retrying"), 2);

  // Answering at the third attempt.
  int attempts = 0;
  options.connect = [&](const Context& ctx, const std::string& dsn) {
    if (++attempts < 3) return db::Connect(ctx, dsn, "test");
    return db::OpenPool(dsn, "test");
  };
  EXPECT_NE(OpenPlatformPool(Context::Background(), kNowhere, "application database", options),
            nullptr);
  EXPECT_EQ(attempts, 3);
}

TEST(OpenPlatformPoolTest, BadDsnEndsAtOnceAndCancellationGivesNothing) {
  int attempts = 0;
  PlatformPoolOptions options{.attempts = 5, .delay = std::chrono::milliseconds(1)};
  auto counting = [&](const Context& ctx, const std::string& dsn) {
    ++attempts;
    return db::Connect(ctx, dsn, "test");
  };
  options.connect = counting;
  std::exception_ptr bad = Caught([&] {
    OpenPlatformPool(Context::Background(), "host=db oops", "service database", options);
  });
  EXPECT_TRUE(IsError<db::DsnInvalidError>(bad)) << ErrorText(bad);
  EXPECT_EQ(attempts, 1);

  CancelableContext ctx = WithCancel(Context::Background());
  options.delay = std::chrono::hours(1);
  options.connect = [&](const Context& c, const std::string& dsn) {
    if (attempts == 1) ctx.Cancel();
    return counting(c, dsn);
  };
  EXPECT_EQ(OpenPlatformPool(ctx, kNowhere, "service database", options), nullptr);
}

}  // namespace
}  // namespace sentrel::agent
