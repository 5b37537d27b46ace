// Targeted quantiles over a stream of values in bounded memory.
//
// The algorithm is that of Cormode, Korn, Muthukrishnan and Srivastava,
// "Effective Computation of Biased Quantiles over Data Streams" (ICDE 2005):
// the stream keeps a sorted list of samples, each standing for a range of
// ranks, and merges neighbours as long as every targeted quantile keeps its
// rank error bound. Memory grows with the logarithm of the number of values
// and the inverse of the error.
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sentrel::platform::prom {

class QuantileStream {
 public:
  // Quantile (0..1) → allowed rank error.
  explicit QuantileStream(std::map<double, double> targets);

  // Merges a batch of values.
  void Insert(std::vector<double> values);
  // The value at quantile `q`; NaN when the stream is empty.
  double Query(double q) const;
  void Reset();
  uint64_t Count() const { return n_; }

 private:
  struct Sample {
    double value;
    double width;  // number of ranks this sample stands for
    double delta;  // uncertainty of its rank
  };

  double Invariant(double r) const;
  void Compress();

  std::map<double, double> targets_;
  std::vector<Sample> samples_;  // sorted by value
  uint64_t n_ = 0;
};

}  // namespace sentrel::platform::prom
