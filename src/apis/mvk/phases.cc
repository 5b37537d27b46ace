#include "apis/mvk/phases.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace sentrel::apis::mvk {
namespace {

using namespace std::chrono_literals;

// Three texts end with a blank, which belongs to the text.
constexpr std::array<std::string_view, 85> kKnownPhases = {
    // Group.
    kPhaseHealthy,
    "MVKGroup - Paused",
    kPhaseParted,
    kPhaseWaitingForNodesToBeReady,
    kPhaseWaitingForNodesInPlaceUpgrade,
    "MVKGroup - All nodes have been dropped",
    "MVKGroup - Application user secret not found",
    "MVKGroup - Image Catalog Not Found",
    "MVKGroup - Major Version Not Found in Image Catalog",
    "MVKGroup - Unable to detect a phase for the MVK group",
    // Replication layer.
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
    // Proxies.
    "MVK Proxy - Reconciling proxy configuration",
    "MVK Proxy - Reconciling proxy replicas",
    "MVK Proxy - Waiting for proxies to be ready",
    "MVK Proxy - Waiting for write lead election",
    // Nodes.
    "Nodes - Bootstrapping requirements",
    "Nodes - Error finding node to physical join in current group ",
    "Nodes - Reconciling First Recoverability Points",
    "Nodes - Reconciling Nodes",
    "Nodes - Scaling down parted nodes",
    "Nodes - Scaling up the group size",
    // Backup.
    "BACKUP - Assign node",
    "BACKUP - Deleting Scheduled backup",
    "BACKUP - Reconciling Scheduled backup",
    "BACKUP - Switch node",
    // Bootstrap.
    "BOOTSTRAP - Failed to run the bootstrap job",
    "BOOTSTRAP - Selecting a target node for remote join ",
    "BOOTSTRAP - Selecting server to be restored",
    "BOOTSTRAP - Selecting volume snapshots to be restored",
    "BOOTSTRAP - Waiting for server selection",
    "BOOTSTRAP - Waiting for target node selection",
    "BOOTSTRAP - Waiting for volume snapshots selection",
    // Connectivity.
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
    // Finalizers.
    "Finalizers - Adding Finalizers",
    "Finalizers - Removing Finalizers",
    // Object stores.
    "ObjectStore - Deleting unused objectstore",
    "ObjectStore - Reconciling objectStore",
    // Pause.
    "Pause - pause nodes",
    "Pause - pause proxies",
    "Pause - resume nodes",
    "Pause - resume proxies",
    "Pause - waiting for nodes",
    "Pause - waiting for proxies",
    // Secrets.
    "Secrets - reconciling pull secrets",
};

constexpr Duration kDefaultWaitDuration = 60s;

}  // namespace

std::span<const std::string_view> KnownPhases() { return kKnownPhases; }

bool IsKnownPhase(std::string_view phase) {
  return std::find(kKnownPhases.begin(), kKnownPhases.end(), phase) != kKnownPhases.end();
}

Duration OperatorPhaseDescriber::GetWaitDuration() const {
  return wait_duration_.count() == 0 ? kDefaultWaitDuration : wait_duration_;
}

OperatorPhaseDescriberBuilder& OperatorPhaseDescriberBuilder::WithPhase(std::string_view phase) {
  held_.phase_ = phase;
  return *this;
}

OperatorPhaseDescriberBuilder& OperatorPhaseDescriberBuilder::WithDetails(
    std::string_view details) {
  held_.details_ = details;
  return *this;
}

OperatorPhaseDescriberBuilder& OperatorPhaseDescriberBuilder::WithPhaseType(std::string_view type) {
  held_.phase_type_ = type;
  return *this;
}

OperatorPhaseDescriberBuilder& OperatorPhaseDescriberBuilder::WithTroubleshoot(
    std::string_view hint) {
  held_.troubleshoot_ = hint;
  return *this;
}

OperatorPhaseDescriberBuilder& OperatorPhaseDescriberBuilder::WithWaitDuration(Duration wait) {
  held_.wait_duration_ = wait;
  return *this;
}

OperatorPhaseDescriberBuilder ToPhaseDescriberBuilder(std::string_view phase) {
  OperatorPhaseDescriberBuilder b;
  b.WithPhase(phase).WithPhaseType(kPhaseTypeAction);
  return b;
}

const OperatorPhaseDescriber& PhaseDescriberWaitingForNodesToBeReady() {
  static const OperatorPhaseDescriber d =
      ToPhaseDescriberBuilder(kPhaseWaitingForNodesToBeReady)
          .WithPhaseType(kPhaseTypeWait)
          .WithWaitDuration(10s)
          .WithDetails("The operator is waiting for the TQS clusters to be ready")
          .WithTroubleshoot(
              "If stuck on this phase check TQS operator and the instances status/logs")
          .Build();
  return d;
}

const OperatorPhaseDescriber& PhaseDescriberWaitingForNodesInPlaceUpgrade() {
  static const OperatorPhaseDescriber d =
      ToPhaseDescriberBuilder(kPhaseWaitingForNodesInPlaceUpgrade)
          .WithPhaseType(kPhaseTypeWait)
          .WithDetails(
              "The operator is waiting for major version in-place upgrade (postgres, omra, etc) "
              "for nodes")
          .WithTroubleshoot(
              "If stuck in this phase, check the cluster phase and the log of in-place upgrade "
              "job")
          .Build();
  return d;
}

const OperatorPhaseDescriber& PhaseDescriberParted() {
  static const OperatorPhaseDescriber d =
      ToPhaseDescriberBuilder(kPhaseParted)
          .WithDetails(
              "All nodes in the group have been parted. Proceed to delete the MVK group. If it is "
              "a cross-join group, use MVKGroupCleanup to delete it from catalog.")
          .Build();
  return d;
}

}  // namespace sentrel::apis::mvk
