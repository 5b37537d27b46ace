// What a real API server refuses with 422 Invalid before it stores an object,
// limited to the rules clients meet in practice: names by the kind's rule,
// label keys and values, and a definition's name matching its names.
#pragma once

#include "testing/fake_kube/status.h"

namespace sentrel::testing::fake_kube {

// The field errors of `object` of `kind` on create.
FieldErrors ValidateCreate(const FakeKind& kind, const Json& object);
// ... and on update (labels only: names and definitions cannot change).
FieldErrors ValidateUpdate(const FakeKind& kind, const Json& object);

}  // namespace sentrel::testing::fake_kube
