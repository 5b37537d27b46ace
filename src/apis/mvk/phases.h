// The phases of an MVK group: the operator's phase texts, the phase types,
// and the phase describer that hands a phase with its explanations and its
// wait duration to the group's status.
//
// Phases are compared as exact texts, case and trailing blanks included.
// The agent sets no phase; it reads them (the `Ready` condition follows
// "MVKGroup - Healthy", a "fail" phase type marks a failed group).
//
// A describer is a value: once built it never changes. The three describers
// of the group package are built on first use and shared read-only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace sentrel::apis::mvk {

// `OperatorPhase` and `PhaseType` are plain texts.
using OperatorPhase = std::string;
using PhaseType = std::string;

inline constexpr std::string_view kPhaseTypeAction = "action";
inline constexpr std::string_view kPhaseTypeWait = "wait";
inline constexpr std::string_view kPhaseTypeFail = "fail";

// The phase texts the describers below name, and the healthy one.
inline constexpr std::string_view kPhaseHealthy = "MVKGroup - Healthy";
inline constexpr std::string_view kPhaseParted = "MVKGroup - Parted";
inline constexpr std::string_view kPhaseWaitingForNodesToBeReady =
    "MVKGroup - Waiting for nodes to be ready";
inline constexpr std::string_view kPhaseWaitingForNodesInPlaceUpgrade =
    "MVKGroup - Waiting for nodes major version in-place upgrade";

// Every phase text the system knows (85), grouped by area.
std::span<const std::string_view> KnownPhases();
bool IsKnownPhase(std::string_view phase);

// A phase with its details, troubleshooting hint, type and wait duration.
class OperatorPhaseDescriber {
 public:
  const OperatorPhase& GetPhase() const { return phase_; }
  const std::string& GetPhaseDetails() const { return details_; }
  const std::string& GetPhaseTroubleshoot() const { return troubleshoot_; }
  const PhaseType& GetPhaseType() const { return phase_type_; }
  // The wait duration, 60 seconds when none was set (or 0).
  Duration GetWaitDuration() const;

  bool operator==(const OperatorPhaseDescriber&) const = default;

 private:
  friend class OperatorPhaseDescriberBuilder;
  OperatorPhase phase_;
  std::string details_;
  std::string troubleshoot_;
  PhaseType phase_type_;
  Duration wait_duration_{0};
};

// Builds one describer; `Build` returns a copy, so later calls on the
// builder never change a describer already built.
class OperatorPhaseDescriberBuilder {
 public:
  OperatorPhaseDescriberBuilder& WithPhase(std::string_view phase);
  OperatorPhaseDescriberBuilder& WithDetails(std::string_view details);
  OperatorPhaseDescriberBuilder& WithPhaseType(std::string_view type);
  OperatorPhaseDescriberBuilder& WithTroubleshoot(std::string_view hint);
  OperatorPhaseDescriberBuilder& WithWaitDuration(Duration wait);
  OperatorPhaseDescriber Build() const { return held_; }

 private:
  OperatorPhaseDescriber held_;
};

// A builder holding `phase` with the type "action" and nothing else.
OperatorPhaseDescriberBuilder ToPhaseDescriberBuilder(std::string_view phase);

// The group package's describers.
const OperatorPhaseDescriber& PhaseDescriberWaitingForNodesToBeReady();
const OperatorPhaseDescriber& PhaseDescriberWaitingForNodesInPlaceUpgrade();
const OperatorPhaseDescriber& PhaseDescriberParted();

}  // namespace sentrel::apis::mvk
