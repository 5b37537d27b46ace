// The group phase mapping over the operator's whole phase list.
#include "inventory/mvk_phase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "apis/mvk/phases.h"
#include "base/text.h"
#include "testing/log_capture.h"

namespace sentrel::inventory {
namespace {

// The expected counts add up to the list size: 47 + 14 + 11 + 4 + 2 + 2 + 2 + 1 + 1 + 1 = 85. A
// phase the mapping does not know comes back as its own text, so it would show up here as an extra
// key with count 1 and take one away from the group it belongs to.
TEST(MapMVKClusterPhase, ResultCountsOverTheOperatorsPhases) {
  std::map<std::string, int> counts;
  // Every phase the operator reports, the healthy one included.
  const auto phases = apis::mvk::KnownPhases();
  // With no wrapper the healthy phase counts as "Cluster in healthy state"; passing false here
  // would move that one entry to "Taking first backup".
  for (std::string_view phase : phases) ++counts[MapMVKClusterPhase(std::nullopt, phase)];
  EXPECT_EQ(phases.size(), 85u);
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"Setting up TLS infrastructure", 47},
                        {"Waiting for the instances to become active", 14},
                        {"Cluster is in an unrecoverable state, needs manual intervention", 11},
                        {"Cluster pause in progress", 4},
                        {"Cluster resumption in progress", 2},
                        {"Cluster deleted", 2},
                        {"Cluster delete in progress", 2},
                        {"Cluster has been paused", 1},
                        {"Upgrading cluster", 1},
                        {"Cluster in healthy state", 1},
                    }));
}

TEST(MapMVKClusterPhase, ExactTextOnlyWithTheHealthyRule) {
  // The capture has to exist before the first mapping call, since the check at the end reads the
  // debug entries the loop leaves behind.
  sentrel::testing::LogCapture logs;
  struct Case {
    std::optional<bool> post_deploy_completed;
    std::string phase;
    std::string want;
  };
  // Each of the three phases ending in a space is paired with its trimmed form, which must come
  // back unchanged. The healthy phase is tried with all three wrapper states, and the "Install MVK
  // extensions" row shows that false changes nothing for a phase other than the healthy one.
  const Case cases[] = {
      {std::nullopt, "MVKGroup - Healthy", "Cluster in healthy state"},
      {false, "MVKGroup - Healthy", "Taking first backup"},
      {true, "MVKGroup - Healthy", "Cluster in healthy state"},
      {false, "MVK - Install MVK extensions", "Setting up TLS infrastructure"},
      {std::nullopt, "MVKGroup - Waiting for nodes major version in-place upgrade",
       "Upgrading cluster"},
      // The trailing space belongs to three phases.
      {std::nullopt, "MVK - Error while discovering nodes status ",
       "Cluster is in an unrecoverable state, needs manual intervention"},
      {std::nullopt, "MVK - Error while discovering nodes status",
       "MVK - Error while discovering nodes status"},
      {std::nullopt, "BOOTSTRAP - Selecting a target node for remote join ",
       "Setting up TLS infrastructure"},
      {std::nullopt, "BOOTSTRAP - Selecting a target node for remote join",
       "BOOTSTRAP - Selecting a target node for remote join"},
      {std::nullopt, "Nodes - Error finding node to physical join in current group ",
       "Cluster is in an unrecoverable state, needs manual intervention"},
      {std::nullopt, "Nodes - Error finding node to physical join in current group",
       "Nodes - Error finding node to physical join in current group"},
      {std::nullopt, "mvkgroup - healthy", "mvkgroup - healthy"},
      {true, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapMVKClusterPhase(c.post_deploy_completed, c.phase), c.want) << Quote(c.phase);
  }
  // One entry per unmapped phase, in case order: the three trimmed texts, the lower-case healthy
  // phase and the empty text. Mapped phases must log nothing under this message.
  EXPECT_EQ(
      logs.Values("MapMVKClusterPhase: mvk phase not mapped", "phase"),
      (std::vector<std::string>{"MVK - Error while discovering nodes status",
                                "BOOTSTRAP - Selecting a target node for remote join",
                                "Nodes - Error finding node to physical join in current group",
                                "mvkgroup - healthy", ""}));
}

}  // namespace
}  // namespace sentrel::inventory
