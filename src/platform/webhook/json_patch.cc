#include "platform/webhook/json_patch.h"

#include "base/error.h"

namespace sentrel::platform::webhook {

json::Json CreateJsonPatch(const json::Json& original, const json::Json& mutated) {
  if (!original.is_object() || !mutated.is_object()) {
    throw Error("a JSON patch can only be made between two objects");
  }
  // Between two objects the difference never touches the root, and keys in
  // paths are escaped.
  return json::Json::diff(original, mutated);
}

}  // namespace sentrel::platform::webhook
