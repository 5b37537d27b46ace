/*
 * Keeps a set of metrics collectors free of conflicts and merges what they produce into sorted
 * families. Register and Unregister both ask the collector to describe itself and XOR its distinct
 * descriptor ids into one key, so a collector has to describe the same descriptors both times to
 * be found again. The key finds the collector, while the descriptor ids and name counts beside it
 * serve the conflict checks, and the three change together under the exclusive lock. Gather takes
 * the lock only to copy the collector pointers, then works on local data and turns problems with
 * single samples into error strings.
 */
#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "base/text.h"

namespace sentrel::platform::prom {

namespace {

// The mutex lets a collector call the sink from several threads, but those calls must end before
// Describe returns, because the list is then handed back without the lock. Null descriptors stay
// in the list; Register refuses them and Unregister skips them.
std::vector<DescPtr> DescribeAll(Collector& collector) {
  std::mutex mu;
  std::vector<DescPtr> descs;
  collector.Describe([&](DescPtr d) {
    std::lock_guard lock(mu);
    descs.push_back(std::move(d));
  });
  return descs;
}

std::string DimensionError(const Desc& desc) {
  return fmt::format(
      "a previously registered descriptor with the same fully-qualified name as {} has different "
      "label names or a different help string",
      desc.String());
}

// Renders labels for error messages, with commas only between pairs; an empty list gives "{}".
std::string LabelsText(const std::vector<LabelPair>& labels) {
  std::string out;
  for (const auto& p : labels) {
    if (!out.empty()) out += ",";
    out += p.name + "=" + Quote(p.value);
  }
  return "{" + out + "}";
}

}  // namespace

AlreadyRegisteredError::AlreadyRegisteredError(std::shared_ptr<Collector> existing)
    : RegistrationError("duplicate metrics collector registration attempted"),
      existing_(std::move(existing)) {}

// Each refusal is thrown before the first change to the members, so a refused collector leaves the
// registry as it was.
void Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) throw RegistrationError("cannot register a null collector");
  std::vector<DescPtr> descs = DescribeAll(*collector);

  // Locked only once Describe has returned: the mutex is not recursive, so a collector that used
  // the registry while describing itself would deadlock.
  std::unique_lock lock(mu_);
  std::set<uint64_t> new_ids;
  std::unordered_map<std::string, uint64_t> new_names;
  std::vector<DescPtr> unique_descs;
  uint64_t collector_id = 0;
  std::string duplicate_error;
  for (const auto& desc : descs) {
    if (!desc) throw RegistrationError("collector described a null descriptor");
    if (!desc->error().empty()) {
      throw RegistrationError(
          fmt::format("descriptor {} is invalid: {}", desc->String(), desc->error()));
    }
    // Only noted here, not thrown: an equal collector also hits this check, and it must get as far
    // as the key lookup to be reported as AlreadyRegisteredError.
    if (desc_ids_.contains(desc->id()) && duplicate_error.empty()) {
      duplicate_error = fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          desc->String());
    }
    // Duplicates within one collector are allowed and count once.
    if (new_ids.insert(desc->id()).second) {
      // XOR makes the key independent of the order of description: ids 5 and 3 give 6 either way.
      // A repeated id would cancel itself out (5, 3, 5 would give 3), which is why only newly
      // inserted ids count.
      collector_id ^= desc->id();
      unique_descs.push_back(desc);
    }
    // A name is compared with the registered ones first and then with those seen earlier in this
    // collector, so two descriptors of one collector must agree on it as well.
    if (auto it = names_.find(desc->fq_name()); it != names_.end()) {
      if (it->second.dim_hash != desc->dim_hash()) throw RegistrationError(DimensionError(*desc));
    } else if (auto nit = new_names.find(desc->fq_name()); nit != new_names.end()) {
      if (nit->second != desc->dim_hash()) throw RegistrationError(DimensionError(*desc));
    } else {
      new_names.emplace(desc->fq_name(), desc->dim_hash());
    }
  }

  // Without descriptors there is no key to store the collector under and nothing to compare, so it
  // goes to a separate list.
  if (new_ids.empty()) {
    unchecked_.push_back(std::move(collector));
    return;
  }
  if (auto it = collectors_by_id_.find(collector_id); it != collectors_by_id_.end()) {
    throw AlreadyRegisteredError(it->second);
  }
  // Reached when the collector overlaps a registered one without being equal to it, for instance
  // {A, B} when {A} is registered.
  if (!duplicate_error.empty()) throw RegistrationError(duplicate_error);

  collectors_by_id_.emplace(collector_id, std::move(collector));
  for (const auto& desc : unique_descs) {
    desc_ids_.insert(desc->id());
    // The count rises once per distinct descriptor, not per collector: one that describes a name
    // with two sets of constant label values adds 2, and Unregister takes the same 2 off.
    NameUse& use = names_[desc->fq_name()];
    use.dim_hash = desc->dim_hash();
    ++use.count;
  }
}

void Registry::MustRegister(std::vector<std::shared_ptr<Collector>> collectors) {
  for (auto& c : collectors) Register(std::move(c));
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  if (!collector) return false;
  std::vector<DescPtr> descs = DescribeAll(*collector);

  std::unique_lock lock(mu_);
  std::set<uint64_t> ids;
  std::vector<DescPtr> unique_descs;
  uint64_t collector_id = 0;
  for (const auto& desc : descs) {
    // Repeats are skipped just as in Register; otherwise the key would come out different and the
    // collector would not be found.
    if (desc && ids.insert(desc->id()).second) {
      collector_id ^= desc->id();
      unique_descs.push_back(desc);
    }
  }
  if (ids.empty()) {
    // Unchecked collectors have no key, so they are matched by pointer, and one call removes one
    // entry.
    auto it = std::find(unchecked_.begin(), unchecked_.end(), collector);
    if (it == unchecked_.end()) return false;
    unchecked_.erase(it);
    return true;
  }
  // Returns before the ids and names are touched, so an unknown collector cannot take away what
  // others registered.
  if (collectors_by_id_.erase(collector_id) == 0) return false;
  for (const auto& desc : unique_descs) {
    desc_ids_.erase(desc->id());
    auto it = names_.find(desc->fq_name());
    // The last descriptor to use a name frees it, after which it may be registered with another
    // help text or other label names.
    if (it != names_.end() && --it->second.count <= 0) names_.erase(it);
  }
  return true;
}

GatherResult Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The copied shared pointers keep the collectors alive even if another thread unregisters them
    // while they are being collected.
    std::shared_lock lock(mu_);
    collectors.reserve(collectors_by_id_.size() + unchecked_.size());
    for (const auto& [id, c] : collectors_by_id_) collectors.push_back(c);
    collectors.insert(collectors.end(), unchecked_.begin(), unchecked_.end());
  }

  GatherResult result;
  std::mutex sink_mu;
  std::vector<CollectedMetric> collected;
  // Collectors may call the sink from several threads, but not after Collect has returned: it
  // refers to locals of this call, and `collected` is read below without the mutex.
  MetricSink sink = [&](CollectedMetric m) {
    std::lock_guard lock(sink_mu);
    collected.push_back(std::move(m));
  };
  for (const auto& c : collectors) {
    // One failing collector does not stop the others, and the samples it delivered before throwing
    // are still used.
    try {
      c->Collect(sink);
    } catch (const std::exception& e) {
      result.errors.push_back(fmt::format("collector failed: {}", e.what()));
    }
  }

  // Samples of one family may carry different label names (exporters of
  // several databases, some with labels of their own): the exposition
  // format allows it, and refusing them would drop whole databases.
  // The samples of a family by the hash of their labels, to find one that
  // came before with the same labels without keeping a copy of the labels.
  struct FamilyState {
    MetricFamily family;
    // Maps to positions in `family.metrics`, which stay right when the vector grows. It is a
    // multimap because different labels may share a hash.
    std::unordered_multimap<uint64_t, size_t> by_labels;
  };
  // The hash depends on the order of the labels, which is fine since unsorted samples are refused
  // before it is used.
  auto hash_labels = [](const std::vector<LabelPair>& labels) {
    uint64_t h = 0;
    for (const auto& p : labels) {
      h = h * 1000003 ^ std::hash<std::string>{}(p.name);
      h = h * 1000003 ^ std::hash<std::string>{}(p.value);
    }
    return h;
  };
  std::map<std::string, FamilyState> families;
  for (auto& m : collected) {
    if (!m.desc) {
      result.errors.push_back("collected metric without descriptor");
      continue;
    }
    const std::string& name = m.desc->fq_name();
    if (!m.desc->error().empty()) {
      result.errors.push_back(fmt::format("collected metric with invalid descriptor {}: {}",
                                          m.desc->String(), m.desc->error()));
      continue;
    }
    std::vector<std::string> label_names;
    bool labels_ok = true;
    for (const auto& p : m.metric.labels) {
      label_names.push_back(p.name);
      labels_ok = labels_ok && IsValidLabelName(p.name) && IsValidUtf8(p.value);
    }
    // Sorted labels are required because duplicates are found by comparing the lists pair by pair;
    // the same labels in another order would pass as a new sample.
    if (!labels_ok || !std::is_sorted(m.metric.labels.begin(), m.metric.labels.end())) {
      result.errors.push_back(fmt::format("collected metric {} {} has invalid labels", Quote(name),
                                          LabelsText(m.metric.labels)));
      continue;
    }
    // The first sample to get here settles the family's help and type, and later ones are measured
    // against it. Checked collectors come out of an unordered map, so which of them is first is
    // not fixed.
    auto [it, inserted] = families.try_emplace(name);
    FamilyState& state = it->second;
    if (inserted) {
      state.family.name = name;
      state.family.help = m.desc->help();
      state.family.type = m.type;
    } else {
      if (state.family.type != m.type) {
        result.errors.push_back(fmt::format("collected metric {} {} should be a {}", Quote(name),
                                            LabelsText(m.metric.labels),
                                            TypeName(state.family.type)));
        continue;
      }
      if (state.family.help != m.desc->help()) {
        result.errors.push_back(fmt::format("collected metric {} {} has help {} but should have {}",
                                            Quote(name), LabelsText(m.metric.labels),
                                            Quote(m.desc->help()), Quote(state.family.help)));
        continue;
      }
    }
    const uint64_t h = hash_labels(m.metric.labels);
    auto [same, end] = state.by_labels.equal_range(h);
    // An equal hash is only a hint; the labels themselves decide. Reaching `end` means that the
    // sample is new.
    for (; same != end; ++same) {
      if (state.family.metrics[same->second].labels == m.metric.labels) break;
    }
    if (same != end) {
      result.errors.push_back(
          fmt::format("collected metric {} {} was collected before with the same name and label "
                      "values",
                      Quote(name), LabelsText(m.metric.labels)));
      continue;
    }
    // Must come before the push_back, while the size is still the position that the new sample
    // will take.
    state.by_labels.emplace(h, state.family.metrics.size());
    state.family.metrics.push_back(std::move(m.metric));
  }

  // What the families took is gone from `collected`: its room and the
  // indexes go before the sorting.
  collected = {};
  result.families.reserve(families.size());
  for (auto& [name, state] : families) {
    state.by_labels = {};
    auto& metrics = state.family.metrics;
    std::sort(metrics.begin(), metrics.end(), [](const Metric& a, const Metric& b) {
      if (a.labels != b.labels) return a.labels < b.labels;
      return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
    });
    result.families.push_back(std::move(state.family));
  }
  return result;
}

}  // namespace sentrel::platform::prom
