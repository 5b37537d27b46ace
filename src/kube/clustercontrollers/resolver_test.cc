// The system resolver's worker and bound.
#include "kube/clustercontrollers/resolver.h"

#include <gtest/gtest.h>

#include <latch>

namespace sentrel::kube::clustercontrollers {
namespace {

TEST(SystemResolverTest, ResolvesLocalhostAndReportsFailures) {
  SystemResolver resolver;
  auto addresses = resolver.LookupHost(Context::Background(), "localhost");
  EXPECT_FALSE(addresses.empty());
  // The "invalid" top-level domain is reserved and never resolves.
  EXPECT_THROW(resolver.LookupHost(Context::Background(), "no-such-host.invalid"), Error);
}

// The "hung" lookup blocks the single worker on the latch, so the following ones stay in the queue
// and end by the 50 ms bound or by cancellation. The latch is declared before the resolver because
// the worker uses it by reference.
TEST(SystemResolverTest, LookupsAfterAHungOneFailAtTheBoundAndCancellationEndsTheWait) {
  std::latch release(1);
  SystemResolver resolver(std::chrono::milliseconds(50),
                          [&](const std::string& host) -> std::vector<std::string> {
                            if (host == "hung") release.wait();
                            return {"10.0.0.1"};
                          });
  EXPECT_THROW(resolver.LookupHost(Context::Background(), "hung"), Error);
  // Queued behind the hung lookup: bounded as well, and taken back.
  try {
    resolver.LookupHost(Context::Background(), "next");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "lookup next: no answer within 50ms");
  }
  auto cancelled = WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_THROW(resolver.LookupHost(cancelled, "next"), CanceledError);
  // The worker must be let go before the resolver is destroyed, since the destructor joins it. The
  // abandoned "next" lookups were taken back, so only the new one runs.
  release.count_down();
  EXPECT_EQ(resolver.LookupHost(Context::Background(), "next"),
            std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace sentrel::kube::clustercontrollers
