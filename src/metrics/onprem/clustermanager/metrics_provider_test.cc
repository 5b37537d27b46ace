/*
 * Checks how the manager word of a cluster's configuration leads to a collector, to a null result
 * or to an error, with no server or tool to talk to.
 */
#include "metrics/onprem/clustermanager/metrics_provider.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "config/configuration.h"

namespace sentrel::metrics::onprem::clustermanager {
namespace {

// A call that does not throw gives "", which matches none of the expected texts, so a missing
// error fails the test.
std::string ErrorOf(const config::ClusterConfig& cluster) {
  try {
    NewMetricsProvider(Context::Background(), "cl", "proj", cluster);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(NewMetricsProviderTest, ManagerWordsAreExact) {
  config::ClusterConfig cluster;  // no nodes: the two collectors refuse it
  for (const char* none : {"relvik", "patroni", "other"}) {
    cluster.manager = none;
    EXPECT_EQ(NewMetricsProvider(Context::Background(), "cl", "proj", cluster), nullptr) << none;
  }
  // The two "found 0" texts show that the word reached its own collector; a change of case or a
  // trailing space must not get there.
  struct Case {
    const char* manager;
    const char* error;
  } cases[] = {
      {"zvh", "zvh clusters must have exactly one defined local node, found 0"},
      {"mvk", "MVK clusters must have exactly one defined local node, found 0"},
      {"", "unknown cluster manager type: "},
      {"ZVH", "unknown cluster manager type: ZVH"},
      {"Mvk", "unknown cluster manager type: Mvk"},
      {"other ", "unknown cluster manager type: other "},
  };
  for (const auto& c : cases) {
    cluster.manager = c.manager;
    EXPECT_EQ(ErrorOf(cluster), c.error) << c.manager;
  }
}

}  // namespace
}  // namespace sentrel::metrics::onprem::clustermanager
