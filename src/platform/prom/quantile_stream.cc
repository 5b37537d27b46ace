#include "platform/prom/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sentrel::platform::prom {

QuantileStream::QuantileStream(std::map<double, double> targets) : targets_(std::move(targets)) {}

// The largest rank error allowed at rank r: the tightest over all targets.
double QuantileStream::Invariant(double r) const {
  double n = static_cast<double>(n_);
  double m = std::numeric_limits<double>::max();
  for (const auto& [q, eps] : targets_) {
    double f = q * n <= r ? (2 * eps * r) / q : (2 * eps * (n - r)) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Insert(std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::vector<Sample> merged;
  merged.reserve(samples_.size() + values.size());
  double r = 0;  // rank of the position being filled
  size_t i = 0;
  for (double v : values) {
    while (i < samples_.size() && samples_[i].value <= v) {
      r += samples_[i].width;
      merged.push_back(samples_[i++]);
    }
    // A value placed between existing samples inherits their uncertainty; at
    // either end its rank is exact.
    double delta =
        (i == samples_.size() || merged.empty()) ? 0 : std::max(0.0, std::floor(Invariant(r)) - 1);
    merged.push_back({v, 1, delta});
    ++n_;
    r += 1;
  }
  while (i < samples_.size()) merged.push_back(samples_[i++]);
  samples_ = std::move(merged);
  Compress();
}

void QuantileStream::Compress() {
  if (samples_.size() < 2) return;
  // Walk from the top, folding each sample into its upper neighbour while the
  // combined range still satisfies the error bound at that rank.
  std::vector<Sample> kept;  // in descending order
  kept.reserve(samples_.size());
  Sample x = samples_.back();
  double r = static_cast<double>(n_) - 1 - x.width;
  for (size_t k = samples_.size() - 1; k-- > 0;) {
    const Sample& c = samples_[k];
    if (c.width + x.width + x.delta <= Invariant(r)) {
      x.width += c.width;
    } else {
      kept.push_back(x);
      x = c;
    }
    r -= c.width;
  }
  kept.push_back(x);
  std::reverse(kept.begin(), kept.end());
  samples_ = std::move(kept);
}

double QuantileStream::Query(double q) const {
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  double t = std::ceil(q * static_cast<double>(n_));
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &samples_[0];
  double r = 0;
  for (size_t k = 1; k < samples_.size(); ++k) {
    const Sample& c = samples_[k];
    r += p->width;
    if (r + c.width + c.delta > t) return p->value;
    p = &c;
  }
  return p->value;
}

void QuantileStream::Reset() {
  samples_.clear();
  n_ = 0;
}

}  // namespace sentrel::platform::prom
