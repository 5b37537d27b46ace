/*
 * Fills in what a group leaves open and then moves or drops its deprecated fields, all in place on
 * the caller's object. Names and join methods come first, then the worker setting and
 * anti-affinity term for the data nodes and for a witness if there is one, then the image and the
 * migration. Stored anti-affinity is loose JSON, so its terms are decoded into typed records for
 * comparison, and the same records write the new term. Terms and backup schedules are looked up
 * before one is appended, which is what keeps a second run from adding them again.
 */
#include "carried/apis/mvk/group_defaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/domains.h"

namespace sentrel::apis::mvk {
namespace {

constexpr const char* kDefaultDatabaseName = "app";
constexpr const char* kMaxWorkerProcesses = "max_worker_processes";
// Text and not a number, because it goes into the parameter map as a string.
constexpr const char* kDefaultMaxWorkerProcesses = "32";
constexpr int32_t kDefaultAntiAffinityWeight = 100;
constexpr const char* kHostnameTopologyKey = "kubernetes.io/hostname";
constexpr const char* kPreferredTermsKey = "preferredDuringSchedulingIgnoredDuringExecution";

// Kubernetes' WeightedPodAffinityTerm with every list and map optional, so
// that an explicit empty one stays apart from an absent one, as in the API
// server's own types. Only for comparing and writing the default term.
struct DefaultsSelectorRequirement {
  std::string key;
  // The underscore is there because `operator` is a C++ keyword; the JSON name below has none.
  std::string operator_;
  std::optional<std::vector<std::string>> values;

  bool operator==(const DefaultsSelectorRequirement&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"key", &DefaultsSelectorRequirement::key},
      json::Field{"operator", &DefaultsSelectorRequirement::operator_},
      json::Field{"values", &DefaultsSelectorRequirement::values, json::kOmitEmpty},
  };
};

struct DefaultsLabelSelector {
  std::optional<std::map<std::string, std::string>> match_labels;
  std::optional<std::vector<DefaultsSelectorRequirement>> match_expressions;

  bool operator==(const DefaultsLabelSelector&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"matchLabels", &DefaultsLabelSelector::match_labels, json::kOmitEmpty},
      json::Field{"matchExpressions", &DefaultsLabelSelector::match_expressions, json::kOmitEmpty},
  };
};

struct DefaultsPodAffinityTerm {
  std::optional<DefaultsLabelSelector> label_selector;
  std::optional<std::vector<std::string>> namespaces;
  std::string topology_key;
  std::optional<DefaultsLabelSelector> namespace_selector;
  std::optional<std::vector<std::string>> match_label_keys;
  std::optional<std::vector<std::string>> mismatch_label_keys;

  bool operator==(const DefaultsPodAffinityTerm&) const = default;
  using T = DefaultsPodAffinityTerm;
  static constexpr auto kFields = json::Fields{
      json::Field{"labelSelector", &T::label_selector, json::kOmitEmpty},
      json::Field{"namespaces", &T::namespaces, json::kOmitEmpty},
      json::Field{"topologyKey", &T::topology_key},
      json::Field{"namespaceSelector", &T::namespace_selector, json::kOmitEmpty},
      json::Field{"matchLabelKeys", &T::match_label_keys, json::kOmitEmpty},
      json::Field{"mismatchLabelKeys", &T::mismatch_label_keys, json::kOmitEmpty},
  };
};

struct DefaultsWeightedTerm {
  int32_t weight = 0;
  DefaultsPodAffinityTerm pod_affinity_term;

  bool operator==(const DefaultsWeightedTerm&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"weight", &DefaultsWeightedTerm::weight},
      json::Field{"podAffinityTerm", &DefaultsWeightedTerm::pod_affinity_term},
  };
};

// For a group "demo" the selector reads: label "<domain>/group" In ["demo"]. The remaining
// optional members must stay unset, since an empty list in one of them would make the term unequal
// to a stored one that omits it.
DefaultsWeightedTerm DefaultAntiAffinityTerm(const MVKGroup& group) {
  DefaultsWeightedTerm term;
  term.weight = kDefaultAntiAffinityWeight;
  term.pod_affinity_term.topology_key = kHostnameTopologyKey;
  term.pod_affinity_term.label_selector = DefaultsLabelSelector{
      .match_expressions = std::vector<DefaultsSelectorRequirement>{{
          .key = fmt::format("{}/group", config::kDistributedOperatorLabelDomain),
          .operator_ = "In",
          .values = std::vector<std::string>{group.metadata.name},
      }},
  };
  return term;
}

// A stored term that does not decode as a term is not the default one.
bool DefaultsIsSameTerm(const json::Json& stored, const DefaultsWeightedTerm& term) {
  if (!stored.is_object()) return false;
  try {
    // A wrongly typed member, such as a weight given as text, makes decoding throw. That is an
    // answer here and not a failure: the stored term stays and the default one is added beside it.
    return json::Decode<DefaultsWeightedTerm>(stored) == term;
  } catch (const json::DecodeError&) {
    return false;
  }
}

void EnsureDefaultAffinityRules(const MVKGroup& group, TqsBaseConfiguration* node) {
  if (node == nullptr) return;
  json::Json& anti = node->affinity.additional_pod_anti_affinity;
  // An absent value becomes an object so that the key below can be set on it; other kinds of JSON
  // leave through the next check unchanged.
  if (anti.is_null()) anti = json::Json::object();
  if (!anti.is_object()) return;
  // Refers into the node's own JSON, so the changes below reach the group. A key that was missing
  // shows up as null and is turned into an empty list.
  json::Json& preferred = anti[kPreferredTermsKey];
  if (preferred.is_null()) preferred = json::Json::array();
  if (!preferred.is_array()) return;
  const DefaultsWeightedTerm term = DefaultAntiAffinityTerm(group);
  if (std::any_of(preferred.begin(), preferred.end(),
                  [&](const json::Json& stored) { return DefaultsIsSameTerm(stored, term); }))
    return;
  preferred.push_back(json::Encode(term));
}

void DefaultsSetMaxWorkerProcesses(TqsBaseConfiguration& node) {
  // Inserts if the key is missing and leaves a present one alone, even when its value is empty:
  // "8" stays "8" and "" stays "".
  node.postgresql.parameters.try_emplace(kMaxWorkerProcesses, kDefaultMaxWorkerProcesses);
}

void EnsureDeprecatedMigrated(MVKGroup& group) {
  MVKGroupSpec& spec = group.spec;
  // The proxy fields are dropped without being copied anywhere; of the deprecated fields handled
  // here, the cron is the one that is carried over.
  spec.proxy_instances = 0;
  spec.mvk_proxy.reset();
  spec.mvk.proxy_settings.reset();
  if (!spec.backup || !spec.backup->cron) return;
  Backup& backup = *spec.backup;
  // The method alone decides, not the schedule. With a cron "plugin"/"@daily" and a scheduler
  // "plugin"/"@hourly", the scheduler stays and the cron is dropped.
  const bool scheduled =
      std::any_of(backup.schedulers.begin(), backup.schedulers.end(),
                  [&](const ScheduledBackupSpec& s) { return s.method == backup.cron->method; });
  // Has to come before the reset below, which destroys the value copied here.
  if (!scheduled) backup.schedulers.push_back(*backup.cron);
  backup.cron.reset();
}

}  // namespace

void Default(MVKGroup& group, const configuration::Data& config) {
  MVKGroupSpec& spec = group.spec;
  if (spec.mvk.database_name.empty()) spec.mvk.database_name = kDefaultDatabaseName;
  // Must follow the database default, whose result it takes: "sales" gives the owner "sales", and
  // no names at all give "app" for both.
  if (spec.mvk.owner_name.empty()) spec.mvk.owner_name = spec.mvk.database_name;
  // Tests for exactly 0, so a negative count does not match. Join methods that were given are
  // overwritten, not just filled in.
  if (spec.instances == 0) {
    spec.mvk.group_join_method = kJoinMethodLogical;
    spec.tqs.join_method = kJoinMethodLogical;
  }
  // Touches the group's join method and leaves the nodes' own as given.
  if (spec.mvk.parent_group.create) spec.mvk.group_join_method = kJoinMethodLogical;

  DefaultsSetMaxWorkerProcesses(spec.tqs.base);
  EnsureDefaultAffinityRules(group, &spec.tqs.base);
  if (spec.witness) {
    DefaultsSetMaxWorkerProcesses(*spec.witness);
    EnsureDefaultAffinityRules(group, &*spec.witness);
  }

  // A catalog reference keeps the image empty. Otherwise the status image comes before the
  // configured one, and if both are empty the image stays empty.
  if (spec.image_name.empty() && !spec.image_catalog_ref) {
    spec.image_name =
        !group.status.image.mvk.empty() ? group.status.image.mvk : config.mvk_image_name;
  }
  EnsureDeprecatedMigrated(group);
}

}  // namespace sentrel::apis::mvk
