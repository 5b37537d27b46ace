/*
 * Copies selected metadata onto an object and reads fencing data out of annotations. Both
 * inheritance functions share one helper and differ only in the map they fill and the controller
 * question they ask. GetFencedInstances looks up its annotation and passes the text through
 * ParseAnnotationJson, whose single nullopt for every failure it turns into a syntax exception.
 */
#include "carried/apis/postgres/inheritance.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "apis/postgres/keys.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;

namespace {

template <typename Accept>
void Inherit(std::map<std::string, std::string>& into, const StringMap* source,
             const StringMap* fixed, Accept accept) {
  // Fixed entries go in first, without asking accept, so that an accepted source entry with the
  // same key overwrites them; swapping the two loops would reverse that precedence.
  if (fixed != nullptr)
    for (const auto& [k, v] : *fixed) into[k] = v;
  if (source != nullptr)
    for (const auto& [k, v] : *source)
      if (accept(k)) into[k] = v;
}

}  // namespace

void InheritAnnotations(meta::ObjectMeta& object, const StringMap* source, const StringMap* fixed,
                        const InheritanceController& controller) {
  Inherit(object.annotations, source, fixed,
          [&](const std::string& k) { return controller.IsAnnotationInherited(k); });
}

void InheritLabels(meta::ObjectMeta& object, const StringMap* source, const StringMap* fixed,
                   const InheritanceController& controller) {
  Inherit(object.labels, source, fixed,
          [&](const std::string& k) { return controller.IsLabelInherited(k); });
}

std::optional<nlohmann::ordered_json> ParseAnnotationJson(std::string_view text) {
  // Checked before any parsing work; a text of exactly the limit still goes through.
  if (text.size() > kMaxAnnotationJsonBytes) return std::nullopt;
  // The callback sees every structure as it opens; a deeper one ends the
  // parse before it is built.
  nlohmann::ordered_json::parser_callback_t limit =
      [](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        // The depth counts structures already open, so the outermost one arrives with 0 and a
        // limit of 16 refuses the seventeenth level. Throwing stops the parse, whereas returning
        // false would only drop the value and read on.
        if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
             event == nlohmann::ordered_json::parse_event_t::array_start) &&
            depth >= kMaxAnnotationJsonDepth)
          throw std::runtime_error("annotation JSON nested too deeply");
        return true;
      };
  try {
    // The last argument makes syntax errors throw, so they reach the same handler as the depth
    // limit.
    auto j = nlohmann::ordered_json::parse(text.begin(), text.end(), limit, true);
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::set<std::string> GetFencedInstances(const StringMap& annotations) {
  auto it = annotations.find(OperatorKey(kFencedInstancesAnnotationName));
  if (it == annotations.end()) return {};
  std::optional<nlohmann::ordered_json> j = ParseAnnotationJson(it->second);
  if (!j) throw FencedInstancesSyntaxError();
  if (j->is_null()) return {};
  if (!j->is_array()) throw FencedInstancesSyntaxError();
  std::set<std::string> names;
  for (const auto& e : *j) {
    // One entry of another type rejects the whole annotation, so a caller does not get a partial
    // set; repeated names collapse into one.
    if (!e.is_string()) throw FencedInstancesSyntaxError();
    names.insert(e.get<std::string>());
  }
  return names;
}

}  // namespace sentrel::apis::postgres
