// The patch formats of the fake API server.
//
// Merge patches (RFC 7386) and JSON patches (RFC 6902) work on any object.
// Strategic merge patches follow the merge strategy of the built-in kinds:
// lists that Kubernetes merges by a key (containers by name, container ports
// by containerPort, env by name, volume mounts by mountPath, service ports by
// port, conditions by type, owner references by uid, ...) are merged item by
// item, finalizers as a set, other lists are replaced; the directives
// `$patch: replace|delete`, `$retainKeys` and `$deleteFromPrimitiveList/<f>`
// are honoured and `$setElementOrder/<f>` is accepted and ignored.
#pragma once

#include <stdexcept>
#include <string_view>

#include "base/json_codec.h"

namespace sentrel::testing {

// A patch that cannot be applied.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

json::Json ApplyMergePatch(const json::Json& target, const json::Json& patch);
json::Json ApplyJsonPatch(const json::Json& target, const json::Json& patch);
// `kind` selects the merge keys ("Pod", "Deployment", "Service", ...).
json::Json ApplyStrategicMergePatch(const json::Json& target, const json::Json& patch,
                                    std::string_view kind);

}  // namespace sentrel::testing
