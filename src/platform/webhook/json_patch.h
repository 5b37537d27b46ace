// JSON patches (RFC 6902) computed from two versions of an object, as a
// mutating admission webhook answers with.
//
// The patch is made of "add", "remove" and "replace" operations whose paths
// are JSON pointers with "~" and "/" of keys escaped as "~0" and "~1" (label
// and annotation keys hold slashes). Objects are compared key by key: the
// keys of the original in its order (a changed value is compared in depth, a
// missing key removed), then the keys only the mutated version has, added.
// Lists are compared position by position: elements past the common length
// are removed from the back or appended with "-". Both versions must be
// objects: the API server applies no operation to the document root.
//
// The time is linear in the size of both versions: keys of large objects are
// looked up through an index, not one by one.
#pragma once

#include "base/context.h"
#include "base/json_codec.h"

namespace sentrel::platform::webhook {

// The operations that turn `original` into `mutated` (an empty array when
// they are equal). Throws sentrel::Error when either is not an object, and
// the error of `ctx` (CanceledError) when it ends before the patch is made.
json::Json CreateJsonPatch(const Context& ctx, const json::Json& original,
                           const json::Json& mutated);
json::Json CreateJsonPatch(const json::Json& original, const json::Json& mutated);

}  // namespace sentrel::platform::webhook
