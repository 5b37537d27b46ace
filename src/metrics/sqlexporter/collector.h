// One installed query definition on one server: runs it (predicates first,
// under the definition's time limit), turns its rows into constant samples,
// and keeps them as a cache for the definition's TTL.
//
// A collector is made by its server when the server plans, and lives until
// the next planning replaces the server's collector list. `Collect` is
// called only from its server's scrape (under the server's lock);
// `Describe` may be called at any time. Both run under the collector's own
// lock, so one collector never executes twice at once.
//
// The cache age is measured between scrape starts of the server, so every
// collector of a server shares one clock: a TTL of 0 executes at every
// scrape, and a result is reused while its age is at most the TTL. A failed
// execution is cached like a successful one, with its error.
//
// The cache holds a result as its rows' label values and one number per
// sample; the samples, with the descriptors' constant labels, are made anew
// at every scrape and belong to the scrape. An exporter watches many
// databases with many definitions each, and its samples carry the same
// constant labels over and over: kept whole between scrapes, they were most
// of the exporter's memory.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/value.h"
#include "metrics/sqlexporter/query.h"
#include "platform/prom/collector.h"

namespace sentrel::metrics::sqlexporter {

class Server;

// The descriptors of one definition's metric columns, by column name.
using DescriptorMap = std::map<std::string, platform::prom::DescPtr>;

// The descriptors of `query` with the constant labels `labels`.
std::shared_ptr<const DescriptorMap> MakeDescriptors(const Query& query,
                                                     const platform::prom::Labels& labels);

// The descriptors of definitions under one set of constant labels, each made
// once and then shared: every server of an exporter carries the exporter's
// labels and runs the same definitions. Thread-safe. It keeps the definitions
// it was asked about for as long as it lives.
class DescriptorSet {
 public:
  explicit DescriptorSet(platform::prom::Labels labels) : labels_(std::move(labels)) {}
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;

  const platform::prom::Labels& labels() const { return labels_; }
  std::shared_ptr<const DescriptorMap> For(const QueryPtr& query);

 private:
  const platform::prom::Labels labels_;
  std::mutex mu_;  // guards by_query_
  std::map<QueryPtr, std::shared_ptr<const DescriptorMap>> by_query_;
};

class Collector {
 public:
  // `server` owns this collector and outlives it.
  Collector(QueryPtr query, Server* server);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const Query& query() const { return *query_; }

  // Every descriptor of the definition's metric columns.
  void Describe(const platform::prom::DescSink& out);
  // Brings the result up to date (execution or cache) and sends it.
  void Collect(const Context& ctx, const platform::prom::MetricSink& out);

  // Seconds of cache validity left at the server's current scrape.
  double cacheTTL() const;
  // Takes the descriptors from the server (shared by the servers of one
  // exporter); called once, when the server installs it.
  void makeDescMap();

  size_t ResultSize() const;
  std::exception_ptr Error() const;
  // The predicate that stopped the latest execution, if one did.
  std::optional<std::string> PredicateSkip() const;
  // Seconds from the start to the end of the latest collection.
  double Duration() const;
  // Seconds of the latest execution (unchanged by cache hits).
  double ScrapeDuration() const;
  bool CacheHit() const;

 private:
  void execute(const Context& ctx);
  // False when a predicate stopped the execution or failed.
  bool executePredicateQueries(const Context& ctx);
  void Fail(std::exception_ptr e) { err_ = std::move(e); }

  // One sample of the cached result: the row whose label values it carries
  // and the metric column (an index into the definition's metric_names).
  struct Sample {
    uint32_t row;
    uint32_t metric;
    double value;
  };

  const QueryPtr query_;
  Server* const server_;

  mutable std::mutex mu_;                       // guards everything below
  std::vector<std::vector<std::string>> rows_;  // label values of rows with samples
  std::vector<Sample> samples_;                 // in the order the result gave them
  std::shared_ptr<const DescriptorMap> descriptors_;
  // By metric column: its descriptor (null when it has none) and type.
  std::vector<platform::prom::DescPtr> metric_descs_;
  std::vector<platform::prom::MetricType> metric_types_;
  bool cache_hit_ = false;
  std::string predicate_skip_;
  std::exception_ptr err_;
  bool executed_ = false;  // the query has run once, so last_scrape_ is set
  TimePoint last_scrape_{};
  TimePoint scrape_begin_{};
  TimePoint scrape_done_{};
  sentrel::Duration scrape_duration_{};
};

// A result value as a sample value: numbers times `scale` (when it parses),
// booleans 1 or 0, texts and bytes parsed, timestamps as Unix seconds, NULL
// as `default_text` (when set and a number), else NaN with a warning.
double castFloat64(const db::Value& value, const std::string& scale,
                   const std::string& default_text);
// A result value as a label text.
std::string castString(const db::Value& value);

}  // namespace sentrel::metrics::sqlexporter
