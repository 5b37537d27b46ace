// Label and annotation inheritance from a Cluster to the objects made for it,
// and the fenced-instance set of a Cluster.
//
// Which names are inherited is decided by an InheritanceController (the
// operator configuration fulfils it with glob patterns). Inheritance only
// adds or replaces entries of the object; nothing is removed.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/kube/meta/object_meta.h"

namespace sentrel::apis::postgres {

class InheritanceController {
 public:
  virtual ~InheritanceController() = default;
  virtual bool IsAnnotationInherited(std::string_view name) const = 0;
  virtual bool IsLabelInherited(std::string_view name) const = 0;

  // The contract holds no state; this lets records that fulfil it default
  // their own comparison.
  bool operator==(const InheritanceController&) const = default;
};

using StringMap = std::map<std::string, std::string>;

// Sets every fixed annotation on `object`, then every source annotation the
// controller inherits (a source value wins over a fixed one). `object` ends
// up with an annotation map even when nothing was copied. Null maps are
// empty ones.
void InheritAnnotations(platform::kube::meta::ObjectMeta& object, const StringMap* source,
                        const StringMap* fixed, const InheritanceController& controller);
// The same for labels.
void InheritLabels(platform::kube::meta::ObjectMeta& object, const StringMap* source,
                   const StringMap* fixed, const InheritanceController& controller);

// The fencing annotation holds no JSON array of texts.
class FencedInstancesSyntaxError : public Error {
 public:
  FencedInstancesSyntaxError() : Error("fencedInstances annotation has invalid syntax") {}
};

// The instance names listed by the `fencedInstances` annotation (operator
// domain) of a Cluster; "*" stands for every instance. Empty when the
// annotation is absent or holds null; throws FencedInstancesSyntaxError
// when it is not a JSON array of texts. The value is read with the bounds of
// annotation JSON (see kMaxAnnotationJsonBytes).
std::set<std::string> GetFencedInstances(const StringMap& annotations);

// Bounds of JSON read from annotations, which come from whoever may edit the
// object: texts larger than this are refused before parsing, and so is
// nesting deeper than kMaxAnnotationJsonDepth. Kubernetes itself caps all
// annotations of an object at 256 KiB together.
inline constexpr size_t kMaxAnnotationJsonBytes = 256 * 1024;
inline constexpr int kMaxAnnotationJsonDepth = 16;

// Parses annotation JSON within the bounds above; nullopt when the text is
// too large, too deep or not JSON.
std::optional<nlohmann::ordered_json> ParseAnnotationJson(std::string_view text);

}  // namespace sentrel::apis::postgres
