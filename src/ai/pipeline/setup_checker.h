// The check, before a pipeline is created or updated, that its database and
// server are prepared for the AI extension and for the pipeline role
// `visual_pipeline_user`.
//
// The check only reads: single-row catalogue statements on the caller's
// connection (at most 19 for one validation, fewer when the basic set-up is
// missing). It answers with exactly one of: ready (returns); the extension
// not offered by the server (MNEXExtensionNotAvailableError); a statement's
// failure, wrapped in the phrase of its check; the manual steps still
// missing (MNEXSetupIncompleteError); or, with nothing missing, an installed
// extension older than 7.2.0 (MNEXExtensionMinRequiredVersionNotInstalledError).
//
// The steps are texts for an operator to run by hand; the agent never runs
// them. Names from the configuration or the catalogue appear in them quoted
// as quote_ident quotes identifiers (ordinary names stay bare), and texts
// inside quotes as literals, so a pasted step names exactly the object meant.
// The statements the check runs carry every name as a bound parameter.
//
// Each call examines the database afresh; it holds no state between calls
// and takes no locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pgx.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai::pipeline {

// Which manual step is missing.
enum SetupStepKind : int {
  StepAddToSharedPreloadLibraries = 0,
  StepCreateExtension = 1,
  StepOMRASetup = 2,
  StepCreateVPURole = 3,
  StepAlterVPULogin = 4,
  StepGrantMNEXUsersToVPU = 5,
  StepGrantVPUToSentrelRunner = 6,
  StepGrantSourceOwnerToVPU = 7,
  StepGrantSourceTableSelectToVPU = 8,
  StepTransferTableOwner = 9,
  StepTransferFunctionOwner = 10,
  StepOMRASetSequenceKind = 11,
  StepOMRAAddTableToReplicationSet = 12,
  StepGrantSchemaUsage = 13,
  StepGrantSchemaCreate = 14,
};

// One missing step: its kind and the finished statement or instruction.
struct SetupStep {
  SetupStepKind Kind;
  std::string Message;
  bool operator==(const SetupStep&) const = default;
};

// "MNEX extension setup is incomplete, the following steps must be performed
// manually: <message>; <message>;" for a list that is never empty.
class MNEXSetupIncompleteError : public Error {
 public:
  explicit MNEXSetupIncompleteError(std::vector<SetupStep> missing_steps);
  const std::vector<SetupStep>& missingSteps() const { return missing_steps_; }

 private:
  std::vector<SetupStep> missing_steps_;
};

struct SetupCheckOptions {
  // Reads the server's server_version_num; by default from the server
  // itself. Tests put another version in its place.
  std::function<int(const Context&, db::Querier&)> server_version_num;
};

// Whether a shared_preload_libraries text names the extension: one of its
// entries, split at commas and trimmed of white space, is exactly "mnex".
bool mnexInPreloadList(std::string_view shared_preload_libraries);

// Validates the database behind `conn` for the pipeline `config`; see above
// for what it throws.
void validateMNEXExtensionPrerequisites(const Context& ctx, db::Querier& conn,
                                        const sentr::model::MNEXPipelineConfiguration& config,
                                        const SetupCheckOptions& options = {});

}  // namespace sentrel::ai::pipeline
