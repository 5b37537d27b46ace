// The group phase mapping over the operator's whole phase list.
#include "ingestion/mvk_phase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "testing/log_capture.h"

namespace sentrel::ingestion {
namespace {

// Every phase the operator reports, the healthy one included.
const char* const kOperatorPhases[] = {
    "BACKUP - Assign node",
    "BACKUP - Deleting Scheduled backup",
    "BACKUP - Reconciling Scheduled backup",
    "BACKUP - Switch node",
    "BOOTSTRAP - Failed to run the bootstrap job",
    "BOOTSTRAP - Selecting a target node for remote join ",
    "BOOTSTRAP - Selecting server to be restored",
    "BOOTSTRAP - Selecting volume snapshots to be restored",
    "BOOTSTRAP - Waiting for server selection",
    "BOOTSTRAP - Waiting for target node selection",
    "BOOTSTRAP - Waiting for volume snapshots selection",
    "Connectivity - Certificates - Create replication certificate",
    "Connectivity - Certificates - Create server certificates",
    "Connectivity - Certificates - Delete server certificates",
    "Connectivity - Certificates - Reconcile replication certificate",
    "Connectivity - Certificates - Reconcile server certificates",
    "Connectivity - Certificates - Waiting for the certificates to be ready",
    "Connectivity - Service - Reconciling group service",
    "Connectivity - Service - Reconciling node services",
    "Connectivity - Service - Reconciling proxy read service",
    "Connectivity - Service - Reconciling proxy service",
    "Finalizers - Adding Finalizers",
    "Finalizers - Removing Finalizers",
    "MVK - All nodes have been parted",
    "MVK - Applying SQL mutations of type Always",
    "MVK - Applying SQL mutations of type Bootstrap",
    "MVK - Applying SQL mutations of type WriteLeader",
    "MVK - Bootstrapping and joining group",
    "MVK - Cleaning metadata leftovers from restore",
    "MVK - Delete node discovery",
    "MVK - Error while discovering nodes status ",
    "MVK - Failed in physical join job",
    "MVK - Global raft consensus critical",
    "MVK - Install MVK extensions",
    "MVK - Invalid discovery configuration",
    "MVK - Joining node into group",
    "MVK - Node discovery failed",
    "MVK - Node is syncing with MVKGroup",
    "MVK - Parting missing nodes",
    "MVK - Parting node from group",
    "MVK - Performing the physical join",
    "MVK - Post physical join",
    "MVK - Prepare physical join",
    "MVK - Reconcile Managed Role",
    "MVK - Reconcile application user",
    "MVK - Reconciling node group configuration",
    "MVK - Start node discovery",
    "MVK - Transfer Write Lead",
    "MVK - Transfer global raft lead",
    "MVK - Waiting for global raft consensus",
    "MVK - Waiting for node discovery",
    "MVK - Waiting for physical join",
    "MVK - Waiting for post-physical join work",
    "MVK - Waiting for pre-physical join work",
    "MVK - Waiting for write lead election",
    "MVK - Waiting to discover an active MVK node to logical join",
    "MVK Proxy - Reconciling proxy configuration",
    "MVK Proxy - Reconciling proxy replicas",
    "MVK Proxy - Waiting for proxies to be ready",
    "MVK Proxy - Waiting for write lead election",
    "MVKGroup - All nodes have been dropped",
    "MVKGroup - Application user secret not found",
    "MVKGroup - Healthy",
    "MVKGroup - Image Catalog Not Found",
    "MVKGroup - Major Version Not Found in Image Catalog",
    "MVKGroup - Parted",
    "MVKGroup - Paused",
    "MVKGroup - Unable to detect a phase for the MVK group",
    "MVKGroup - Waiting for nodes major version in-place upgrade",
    "MVKGroup - Waiting for nodes to be ready",
    "Nodes - Bootstrapping requirements",
    "Nodes - Error finding node to physical join in current group ",
    "Nodes - Reconciling First Recoverability Points",
    "Nodes - Reconciling Nodes",
    "Nodes - Scaling down parted nodes",
    "Nodes - Scaling up the group size",
    "ObjectStore - Deleting unused objectstore",
    "ObjectStore - Reconciling objectStore",
    "Pause - pause nodes",
    "Pause - pause proxies",
    "Pause - resume nodes",
    "Pause - resume proxies",
    "Pause - waiting for nodes",
    "Pause - waiting for proxies",
    "Secrets - reconciling pull secrets",
};

// Maps each listed phase and tallies the results, so a phase that moves from one result to another
// changes two counts. Two phases that trade results leave the tally as it was; the exact pairs are
// checked only for the phases named in the next test.
TEST(MapMVKClusterPhase, ResultCountsOverTheOperatorsPhases) {
  std::map<std::string, int> counts;
  // No post-deploy flag is given, so the healthy phase lands under "Cluster in healthy state" and
  // not under "Taking first backup". A phase without a mapping comes back as its own text and
  // would show up here as an extra key.
  for (const char* phase : kOperatorPhases) ++counts[MapMVKClusterPhase(std::nullopt, phase)];
  // Pins the length of the list, so adding or removing a phase means changing this number along
  // with the tally. It is an EXPECT, so the tally below is still compared when the length is off.
  EXPECT_EQ(std::size(kOperatorPhases), 85u);
  // The whole map is compared, so an unexpected result text fails as surely as a wrong count. The
  // ten counts add up to the list length: 47 + 14 + 11 + 4 + 2 + 2 + 2 + 1 + 1 + 1 = 85.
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

// Checks single phases against their exact result, and that text differing by one space or by
// letter case is not matched. Unmatched text has to come back unchanged and be logged, so the test
// looks at both the return value and the log.
TEST(MapMVKClusterPhase, ExactTextOnlyWithTheHealthyRule) {
  // Has to exist before the loop runs, because the log lines compared at the end are written by
  // the calls made there.
  sentrel::testing::LogCapture logs;
  struct Case {
    // Three states matter: false turns the healthy phase into "Taking first backup", while true
    // and nullopt both leave it healthy.
    std::optional<bool> post_deploy_completed;
    std::string phase;
    std::string want;
  };
  // The cases come in groups: the healthy phase under each flag state, a phase that false does not
  // affect, the upgrade phase, pairs with and without the trailing space, and last the texts that
  // match nothing. In an unmatched case `want` repeats `phase`. The order counts, since the log
  // check below expects its entries in the same sequence.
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
    // Every case fails on this same line, so the phase is added to the message to tell which one
    // it was.
    EXPECT_EQ(MapMVKClusterPhase(c.post_deploy_completed, c.phase), c.want) << Quote(c.phase);
  }
  // Of the 13 cases, the five whose text comes back unchanged must be logged, once each and in
  // case order. Because the full vector is compared, a log entry for one of the eight mapped
  // phases would fail the test too. A new unmatched case therefore needs an entry here as well.
  EXPECT_EQ(
      logs.Values("MapMVKClusterPhase: mvk phase not mapped", "phase"),
      (std::vector<std::string>{"MVK - Error while discovering nodes status",
                                "BOOTSTRAP - Selecting a target node for remote join",
                                "Nodes - Error finding node to physical join in current group",
                                "mvkgroup - healthy", ""}));
}

}  // namespace
}  // namespace sentrel::ingestion
