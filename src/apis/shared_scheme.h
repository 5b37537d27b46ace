// The agent's shared scheme: every API group whose kinds the agent decodes,
// encodes and watches as typed records. Start-up builds the scheme with
// AddSharedKinds before anything uses it; tests build theirs the same way,
// so that they see what the agent sees.
#pragma once

#include "platform/kube/meta/scheme.h"

namespace sentrel::apis {

// Runs the AddToScheme of every group the agent serves, one after the other;
// throws platform::kube::meta::SchemeError when a kind is registered already.
void AddSharedKinds(platform::kube::meta::Scheme& scheme);

}  // namespace sentrel::apis
