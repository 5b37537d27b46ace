// The group phases and describers.
#include "apis/mvk/phases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace sentrel::apis::mvk {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

TEST(PhasesTest, KnownPhasesEqualTheFixture) {
  std::ifstream in(std::string(SENTREL_APIS_MVK_TESTDATA) + "/phases.txt");
  ASSERT_TRUE(in.good());
  Names want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  ASSERT_EQ(want.size(), 85u);
  Names got(KnownPhases().begin(), KnownPhases().end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(IsKnownPhase("MVK - Error while discovering nodes status "));
  EXPECT_FALSE(IsKnownPhase("MVK - Error while discovering nodes status"));
  EXPECT_FALSE(IsKnownPhase("mvkgroup - healthy"));
}

TEST(PhasesTest, Describers) {
  struct Case {
    const char* name;
    OperatorPhaseDescriber d;
    std::string phase, type, details, hint;
    Duration wait;
  } cases[] = {
      {"nodes to be ready", PhaseDescriberWaitingForNodesToBeReady(),
       "MVKGroup - Waiting for nodes to be ready", "wait",
       "The operator is waiting for the TQS clusters to be ready",
       "If stuck on this phase check TQS operator and the instances status/logs", 10s},
      {"in-place upgrade", PhaseDescriberWaitingForNodesInPlaceUpgrade(),
       "MVKGroup - Waiting for nodes major version in-place upgrade", "wait",
       "The operator is waiting for major version in-place upgrade (postgres, omra, etc) for nodes",
       "If stuck in this phase, check the cluster phase and the log of in-place upgrade job", 60s},
      {"parted", PhaseDescriberParted(), "MVKGroup - Parted", "action",
       "All nodes in the group have been parted. Proceed to delete the MVK group. If it is a "
       "cross-join group, use MVKGroupCleanup to delete it from catalog.",
       "", 60s},
      {"phase alone", ToPhaseDescriberBuilder("Pause - pause nodes").Build(), "Pause - pause nodes",
       "action", "", "", 60s},
      {"wait 0", ToPhaseDescriberBuilder("x").WithWaitDuration(0s).Build(), "x", "action", "", "",
       60s},
      {"every setter",
       ToPhaseDescriberBuilder("x")
           .WithPhase("y")
           .WithPhaseType("fail")
           .WithDetails("d")
           .WithTroubleshoot("t")
           .WithWaitDuration(3s)
           .Build(),
       "y", "fail", "d", "t", 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.GetPhase(), c.phase);
    EXPECT_EQ(c.d.GetPhaseType(), c.type);
    EXPECT_EQ(c.d.GetPhaseDetails(), c.details);
    EXPECT_EQ(c.d.GetPhaseTroubleshoot(), c.hint);
    EXPECT_EQ(c.d.GetWaitDuration(), c.wait);
  }
  // A built describer is a value: the builder's later calls leave it.
  auto b = ToPhaseDescriberBuilder("x");
  OperatorPhaseDescriber built = b.Build();
  b.WithDetails("later");
  EXPECT_EQ(built.GetPhaseDetails(), "");
  for (const auto* d : {&PhaseDescriberWaitingForNodesToBeReady(),
                        &PhaseDescriberWaitingForNodesInPlaceUpgrade(), &PhaseDescriberParted()})
    EXPECT_TRUE(IsKnownPhase(d->GetPhase())) << d->GetPhase();
}

}  // namespace
}  // namespace sentrel::apis::mvk
