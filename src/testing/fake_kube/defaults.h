// The defaults a real API server gives built-in kinds, limited to those that
// controllers compare against (so that a controller that ignores them
// rewrites its objects forever in a cluster, and does so here too), and the
// status the server's own controller gives a CustomResourceDefinition.
#pragma once

#include <cstdint>

#include "testing/fake_kube/object.h"

namespace sentrel::testing::fake_kube {

// Defaults `object` of `kind` on create (`old` null) and update (`old` the
// stored object, whose cluster IP a Service keeps). `next_ip` numbers the
// cluster IPs handed out.
void ApplyDefaults(const FakeKind& kind, Json& object, const Json* old, uint64_t& next_ip);

// A definition's status once its names are accepted: NamesAccepted and
// Established, the accepted names, the stored versions. Conditions already in
// `previous` (the stored status, or null) keep their transition time.
Json DefinitionStatus(const Json& definition, const std::string& now, const Json* previous);

}  // namespace sentrel::testing::fake_kube
