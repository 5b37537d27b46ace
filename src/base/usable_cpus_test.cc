// The CPU count that per-CPU pools are sized from: the affinity mask and the
// cgroup's bandwidth limit, never the machine's count.
#include "base/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "testing/threads.h"

namespace sentrel {
namespace {

TEST(UsableCpusTest, BandwidthLimitsRoundUp) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no limit
      {"100000 100000\n", 1u},
      {"50000 100000\n", 1u},  // half a CPU still needs one thread
      {"150000 100000\n", 2u},
      {"400000 100000", 4u},
      {"1 100000", 1u},
      {"", std::nullopt},
      {"100000", std::nullopt},     // no period
      {"-1 100000", std::nullopt},  // v1's "no limit" in a v2 spelling
      {"100000 0", std::nullopt},   // a zero period divides nothing
      {"abc 100000", std::nullopt},
      {"99999999999999999999 1", std::nullopt},  // overflows: not a limit we can read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpusOfCpuMax(c.cpu_max), c.want) << '"' << c.cpu_max << '"';
  }
  EXPECT_EQ(CpusOfQuota("-1\n", "100000\n"), std::nullopt);  // v1 files
  EXPECT_EQ(CpusOfQuota("250000\n", "100000\n"), 3u);
}

TEST(UsableCpusTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const unsigned before = UsableCpus();
  EXPECT_GE(before, 1u);
  EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&all)));
  // A thread pinned to one CPU can use one, however many the machine has.
  unsigned pinned = 0;
  std::thread([&] {
    const cpu_set_t one = testing::OneCpuOf(all);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    pinned = UsableCpus();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace sentrel
