/*
 * Translates the phase text of a distributed group into the status wording used for a single
 * cluster. The healthy phase is handled in code, because its result also depends on whether the
 * post-deploy work is done; the other known phases are looked up in a constant table by binary
 * search. The order of that table is checked while compiling, so an entry in the wrong place stops
 * the build instead of making lookups miss. A phase found nowhere is logged at debug level and
 * returned as it came, so callers get the operator's own text rather than an error.
 */
#include "inventory/mvk_phase.h"

#include <algorithm>
#include <array>
#include <utility>

#include "log/log.h"

namespace sentrel::inventory {
namespace {

// Every known phase but the healthy one, sorted by phase text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 84> kPhases{{
    {"BACKUP - Assign node", "Waiting for the instances to become active"},
    {"BACKUP - Deleting Scheduled backup", "Waiting for the instances to become active"},
    {"BACKUP - Reconciling Scheduled backup", "Waiting for the instances to become active"},
    {"BACKUP - Switch node", "Waiting for the instances to become active"},
    {"BOOTSTRAP - Failed to run the bootstrap job",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"BOOTSTRAP - Selecting a target node for remote join ", "Setting up TLS infrastructure"},
    {"BOOTSTRAP - Selecting server to be restored", "Setting up TLS infrastructure"},
    {"BOOTSTRAP - Selecting volume snapshots to be restored", "Setting up TLS infrastructure"},
    {"BOOTSTRAP - Waiting for server selection", "Setting up TLS infrastructure"},
    {"BOOTSTRAP - Waiting for target node selection", "Setting up TLS infrastructure"},
    {"BOOTSTRAP - Waiting for volume snapshots selection", "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Create replication certificate",
     "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Create server certificates", "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Delete server certificates", "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Reconcile replication certificate",
     "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Reconcile server certificates",
     "Setting up TLS infrastructure"},
    {"Connectivity - Certificates - Waiting for the certificates to be ready",
     "Setting up TLS infrastructure"},
    {"Connectivity - Service - Reconciling group service", "Setting up TLS infrastructure"},
    {"Connectivity - Service - Reconciling node services", "Setting up TLS infrastructure"},
    {"Connectivity - Service - Reconciling proxy read service", "Setting up TLS infrastructure"},
    {"Connectivity - Service - Reconciling proxy service", "Setting up TLS infrastructure"},
    {"Finalizers - Adding Finalizers", "Setting up TLS infrastructure"},
    {"Finalizers - Removing Finalizers", "Setting up TLS infrastructure"},
    {"MVK - All nodes have been parted", "Cluster deleted"},
    {"MVK - Applying SQL mutations of type Always", "Waiting for the instances to become active"},
    {"MVK - Applying SQL mutations of type Bootstrap",
     "Waiting for the instances to become active"},
    {"MVK - Applying SQL mutations of type WriteLeader",
     "Waiting for the instances to become active"},
    {"MVK - Bootstrapping and joining group", "Setting up TLS infrastructure"},
    {"MVK - Cleaning metadata leftovers from restore", "Setting up TLS infrastructure"},
    {"MVK - Delete node discovery", "Setting up TLS infrastructure"},
    {"MVK - Error while discovering nodes status ",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVK - Failed in physical join job",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVK - Global raft consensus critical", "Setting up TLS infrastructure"},
    {"MVK - Install MVK extensions", "Setting up TLS infrastructure"},
    {"MVK - Invalid discovery configuration",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVK - Joining node into group", "Setting up TLS infrastructure"},
    {"MVK - Node discovery failed",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVK - Node is syncing with MVKGroup", "Setting up TLS infrastructure"},
    {"MVK - Parting missing nodes", "Cluster delete in progress"},
    {"MVK - Parting node from group", "Cluster delete in progress"},
    {"MVK - Performing the physical join", "Setting up TLS infrastructure"},
    {"MVK - Post physical join", "Setting up TLS infrastructure"},
    {"MVK - Prepare physical join", "Setting up TLS infrastructure"},
    {"MVK - Reconcile Managed Role", "Waiting for the instances to become active"},
    {"MVK - Reconcile application user", "Waiting for the instances to become active"},
    {"MVK - Reconciling node group configuration", "Setting up TLS infrastructure"},
    {"MVK - Start node discovery", "Setting up TLS infrastructure"},
    {"MVK - Transfer Write Lead", "Setting up TLS infrastructure"},
    {"MVK - Transfer global raft lead", "Waiting for the instances to become active"},
    {"MVK - Waiting for global raft consensus", "Setting up TLS infrastructure"},
    {"MVK - Waiting for node discovery", "Setting up TLS infrastructure"},
    {"MVK - Waiting for physical join", "Setting up TLS infrastructure"},
    {"MVK - Waiting for post-physical join work", "Setting up TLS infrastructure"},
    {"MVK - Waiting for pre-physical join work", "Setting up TLS infrastructure"},
    {"MVK - Waiting for write lead election", "Setting up TLS infrastructure"},
    {"MVK - Waiting to discover an active MVK node to logical join",
     "Setting up TLS infrastructure"},
    {"MVK Proxy - Reconciling proxy configuration", "Waiting for the instances to become active"},
    {"MVK Proxy - Reconciling proxy replicas", "Waiting for the instances to become active"},
    {"MVK Proxy - Waiting for proxies to be ready", "Waiting for the instances to become active"},
    {"MVK Proxy - Waiting for write lead election", "Waiting for the instances to become active"},
    {"MVKGroup - All nodes have been dropped",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVKGroup - Application user secret not found",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVKGroup - Image Catalog Not Found",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVKGroup - Major Version Not Found in Image Catalog",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVKGroup - Parted", "Cluster deleted"},
    {"MVKGroup - Paused", "Cluster has been paused"},
    {"MVKGroup - Unable to detect a phase for the MVK group",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"MVKGroup - Waiting for nodes major version in-place upgrade", "Upgrading cluster"},
    {"MVKGroup - Waiting for nodes to be ready", "Setting up TLS infrastructure"},
    {"Nodes - Bootstrapping requirements", "Setting up TLS infrastructure"},
    {"Nodes - Error finding node to physical join in current group ",
     "Cluster is in an unrecoverable state, needs manual intervention"},
    {"Nodes - Reconciling First Recoverability Points", "Setting up TLS infrastructure"},
    {"Nodes - Reconciling Nodes", "Setting up TLS infrastructure"},
    {"Nodes - Scaling down parted nodes", "Setting up TLS infrastructure"},
    {"Nodes - Scaling up the group size", "Setting up TLS infrastructure"},
    {"ObjectStore - Deleting unused objectstore", "Setting up TLS infrastructure"},
    {"ObjectStore - Reconciling objectStore", "Setting up TLS infrastructure"},
    {"Pause - pause nodes", "Cluster pause in progress"},
    {"Pause - pause proxies", "Cluster pause in progress"},
    {"Pause - resume nodes", "Cluster resumption in progress"},
    {"Pause - resume proxies", "Cluster resumption in progress"},
    {"Pause - waiting for nodes", "Cluster pause in progress"},
    {"Pause - waiting for proxies", "Cluster pause in progress"},
    {"Secrets - reconciling pull secrets", "Setting up TLS infrastructure"},
}};

// Compares each entry with the one before it, using the same string_view order as the lookup. That
// order goes by character code, so capitals precede small letters: "MVK - Transfer Write Lead"
// stands before "MVK - Transfer global raft lead". Keep this in mind when adding a phase, since an
// editor's case-insensitive sort gives another order.
constexpr bool Sorted() {
  for (size_t i = 1; i < kPhases.size(); ++i) {
    // Strictly less, so a phase listed twice is refused too; the search would only ever reach the
    // first of the two.
    if (!(kPhases[i - 1].first < kPhases[i].first)) return false;
  }
  return true;
}
// Also catches a wrong array size. If the declared count is larger than the number of entries, the
// rest are filled with empty strings, and an empty string after the last phase is out of order.
// Too many entries do not compile in the first place.
static_assert(Sorted(), "the phase table must be sorted for the binary search");

}  // namespace

// The result is a string of its own, so it stays valid after the text behind `phase` is gone. The
// first argument matters for the healthy phase alone and is ignored for all others.
std::string MapMVKClusterPhase(std::optional<bool> post_deploy_completed, std::string_view phase) {
  // Has to come before the search: the table leaves this phase out, so it would otherwise end up
  // as unmapped.
  if (phase == kMVKHealthyPhase) {
    // Three states are told apart. An explicit false means the work is still running and gives the
    // first-backup status; true and an absent value both count as healthy, so a group that does
    // not report the flag is not held back.
    if (post_deploy_completed.has_value() && !*post_deploy_completed) {
      return std::string(kTakingFirstBackupStatus);
    }
    return std::string(kClusterHealthyStatus);
  }
  // Finds the first entry that is not less than `phase`, which is a match only if the texts are
  // equal. "MVKGroup - Pausing", for example, sorts after "MVKGroup - Paused" and lands on
  // "MVKGroup - Unable to detect a phase for the MVK group".
  auto it = std::lower_bound(kPhases.begin(), kPhases.end(), phase,
                             [](const auto& entry, std::string_view p) { return entry.first < p; });
  // The end check comes first because a phase that sorts after the last entry yields end(), which
  // must not be dereferenced. The match is exact, including the trailing space that a few phases
  // carry: "MVK - Error while discovering nodes status" without it lands on the right entry but is
  // not equal, and counts as unmapped.
  if (it != kPhases.end() && it->first == phase) return std::string(it->second);
  // An empty phase ends here as well: it lands on the first entry, does not equal it, and is
  // returned empty.
  log::Debug().Str("phase", phase).Msg("MapMVKClusterPhase: mvk phase not mapped");
  return std::string(phase);
}

}  // namespace sentrel::inventory
