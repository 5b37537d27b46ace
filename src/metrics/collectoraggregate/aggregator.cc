#include "metrics/collectoraggregate/aggregator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace sentrel::metrics::collectoraggregate {

namespace {

// Runs `ask(child, sink)` for every child on at most kMaxParallelChildren
// threads, each taking the next child not yet asked; the sink forwards to
// `out` under one lock. Joins them all before returning, then rethrows the
// first child's exception, if any.
template <typename Sink, typename Ask>
void AskAll(const std::vector<std::shared_ptr<platform::prom::Collector>>& children,
            const Sink& out, Ask ask) {
  if (children.empty()) return;
  std::mutex mu;
  Sink locked = [&](auto item) {
    std::lock_guard lock(mu);
    out(std::move(item));
  };
  std::exception_ptr first_error;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < children.size(); i = next++) {
      try {
        ask(*children[i], locked);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  {
    const size_t n = std::min(children.size(), Aggregator::kMaxParallelChildren);
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
  }  // the jthreads join here
  // A child's failure reaches the registry as the aggregate's own.
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace

void Aggregator::Describe(const platform::prom::DescSink& out) {
  AskAll(Collectors, out,
         [](platform::prom::Collector& c, const platform::prom::DescSink& s) { c.Describe(s); });
}

void Aggregator::Collect(const platform::prom::MetricSink& out) {
  AskAll(Collectors, out,
         [](platform::prom::Collector& c, const platform::prom::MetricSink& s) { c.Collect(s); });
}

}  // namespace sentrel::metrics::collectoraggregate
