// JSON patches (RFC 6902) computed from two versions of an object, as a
// mutating admission webhook answers with.
//
// The patch is made of "add", "remove" and "replace" operations whose paths
// are JSON pointers with "~" and "/" of keys escaped as "~0" and "~1" (label
// and annotation keys hold slashes). Lists are compared position by
// position: elements past the common length are removed from the back or
// appended with "-". Both versions must be objects: the API server applies no
// operation to the document root.
#pragma once

#include "base/json_codec.h"

namespace sentrel::platform::webhook {

// The operations that turn `original` into `mutated` (an empty array when
// they are equal). Throws sentrel::Error when either is not an object.
json::Json CreateJsonPatch(const json::Json& original, const json::Json& mutated);

}  // namespace sentrel::platform::webhook
