// A family of metrics of one kind that differ by their label values
// (`CounterVec`, `GaugeVec`, `HistogramVec`, `SummaryVec`).
//
// A child is made on first use of its label values and lives until it is
// deleted or the vector is reset; a child handed out earlier stays usable
// after that but is no longer collected. Label values must match the
// vector's label names in number (and be valid UTF-8); otherwise the
// operations throw sentrel::Error.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/prom/collector.h"

namespace sentrel::platform::prom {

template <typename T>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::shared_ptr<T>(const DescPtr&, std::vector<std::string>)>;

  MetricVec(DescPtr desc, Factory make) : desc_(std::move(desc)), make_(std::move(make)) {}
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  const DescPtr& desc() const { return desc_; }

  // The child for `values` (one per label name, in order), made if needed.
  std::shared_ptr<T> WithLabelValues(const std::vector<std::string>& values) {
    CheckLabelValues(*desc_, values);
    std::lock_guard lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second;
    auto child = make_(desc_, values);
    children_.emplace(values, child);
    return child;
  }

  // The child for a label map that names every label of the vector.
  std::shared_ptr<T> With(const Labels& labels) { return WithLabelValues(ValuesOf(labels)); }

  // Removes one child; false when there was none.
  bool DeleteLabelValues(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    return children_.erase(values) > 0;
  }
  bool Delete(const Labels& labels) { return DeleteLabelValues(ValuesOf(labels)); }

  // Removes every child.
  void Reset() {
    std::lock_guard lock(mu_);
    children_.clear();
  }

  void Describe(const DescSink& out) override { out(desc_); }

  void Collect(const MetricSink& out) override {
    std::vector<std::shared_ptr<T>> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot.reserve(children_.size());
      for (const auto& [values, child] : children_) snapshot.push_back(child);
    }
    for (const auto& child : snapshot) out(child->Write());
  }

 private:
  std::vector<std::string> ValuesOf(const Labels& labels) const {
    const auto& names = desc_->variable_labels();
    if (labels.size() != names.size()) {
      throw Error(
          fmt::format("inconsistent label cardinality: expected {} labels but got {} for "
                      "metric {}",
                      names.size(), labels.size(), Quote(desc_->fq_name())));
    }
    std::vector<std::string> values;
    values.reserve(names.size());
    for (const auto& name : names) {
      auto it = labels.find(name);
      if (it == labels.end()) {
        throw Error(fmt::format("label name {} missing in label map", Quote(name)));
      }
      values.push_back(it->second);
    }
    return values;
  }

  const DescPtr desc_;
  const Factory make_;
  std::mutex mu_;  // guards children_
  std::map<std::vector<std::string>, std::shared_ptr<T>> children_;
};

}  // namespace sentrel::platform::prom
