// JSON merge patches (RFC 7386) computed from two versions of an object.
//
// `CreateMergePatch(original, modified)` is the smallest merge patch that
// turns `original` into `modified`: keys that `modified` lacks are set to
// null, changed values are given whole (objects are compared key by key,
// lists and scalars as a whole), unchanged keys are left out. Two equal
// objects give `{}`.
#pragma once

#include "base/json_codec.h"

namespace sentrel::platform::kube {

// Both arguments must be objects; throws Error otherwise.
json::Json CreateMergePatch(const json::Json& original, const json::Json& modified);

}  // namespace sentrel::platform::kube
