// The exporter: a Prometheus collector for one database connection string.
//
// `NewExporter` loads the query definitions, makes the primary `Server`,
// checks it once, and (with auto-discovery) adds a server for every other
// database of the instance as the primary's checks report them, less those
// the exclude and include lists leave out and those other exporters scrape
// (`WithScrapedElsewhere`). Each
// `Collect` is one scrape: the primary, then every added server, one after
// another, then the exporter's own metrics about the scrapes. Samples of the
// definitions are constant metrics; the own metrics are named after the
// namespace option ("pg", or "pgbouncer" for a pgbouncer primary, by default).
//
// Concurrency: `Collect` holds the exporter's lock exclusively, so scrapes
// of one exporter never overlap. The added-server map has its own lock.
// Lock order during a scrape: exporter lock, primary server lock, its
// database-list lock, added-server map lock. `Describe` takes no exporter
// lock; it reads the primary's collector list under the primary's lock.
//
// Scrapes run under the exporter's own Context, which `Close` (and the
// destructor) cancels; the Context given to `NewExporter` bounds only the
// start-up wait.
#pragma once

#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "metrics/sqlexporter/query.h"
#include "metrics/sqlexporter/server.h"
#include "platform/prom/collector.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::sqlexporter {

class Exporter;
using ExporterOpt = std::function<void(Exporter&)>;

ExporterOpt WithConfigReader(std::shared_ptr<std::istream> reader);
// A definition file or directory (exclusive with a reader).
ExporterOpt WithConfigPath(std::string path);
// Definitions parsed already (exclusive with a path or a reader). The
// definitions are immutable, so exporters of one set share them.
ExporterOpt WithDefinitions(Queries queries);
ExporterOpt WithConstLabels(std::string_view text);
ExporterOpt WithCacheDisabled(bool disabled);
ExporterOpt WithIntroDisabled(bool disabled);
ExporterOpt WithFailFast(bool fail_fast);
ExporterOpt WithNamespace(std::string ns);
ExporterOpt WithExcludeDatabase(std::string_view csv);
ExporterOpt WithIncludeDatabase(std::string_view csv);
ExporterOpt WithAutoDiscovery(bool on);
// Databases that auto-discovery leaves alone because other exporters of the
// same server scrape them as their primary (a later option replaces the set).
ExporterOpt WithScrapedElsewhere(std::set<std::string> databases);
ExporterOpt WithConnectTimeout(int milliseconds);
// The clock of scrapes, caches and the start-up retry (the real one by
// default).
ExporterOpt WithClock(Clock* clock);

// Seconds between start-up checks of an unreachable primary.
inline constexpr auto kStartupRetryInterval = std::chrono::seconds(10);

struct NewExporterResult {
  std::shared_ptr<Exporter> exporter;
  // The start-up check's failure (fail-fast), or the Context's end while
  // waiting; null when the primary answered. Callers treat it as failure.
  std::exception_ptr error;
};

// An answer of the health-check handlers.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class Exporter : public platform::prom::Collector {
 public:
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  void Describe(const platform::prom::DescSink& out) override;
  void Collect(const platform::prom::MetricSink& out) override;

  void OnDatabaseChange(const DatabaseChanges& changes);
  void CreateServer(const std::string& datname);
  void RemoveServer(const std::string& datname);
  std::vector<std::shared_ptr<Server>> IterateServer() const;

  bool Up() const;
  bool Recovery() const;
  // "unknown", "down", "replica" or "primary".
  std::string Status() const;
  std::string Explain() const;
  std::string Stat() const;
  void Check();
  void Close();

  HttpAnswer ExplainFunc() const;
  HttpAnswer StatFunc() const;
  HttpAnswer UpCheckFunc();
  HttpAnswer PrimaryCheckFunc();
  HttpAnswer ReplicaCheckFunc();

  const std::shared_ptr<Server>& server() const { return server_; }
  const Queries& queries() const { return queries_; }
  const std::string& ns() const { return namespace_; }
  bool pgbouncer_mode() const { return pgbouncer_mode_; }
  const platform::prom::Labels& const_labels() const { return const_labels_; }

 private:
  friend NewExporterResult NewExporter(const Context& ctx, std::string dsn,
                                       const std::vector<ExporterOpt>& opts);
  friend ExporterOpt WithConfigReader(std::shared_ptr<std::istream>);
  friend ExporterOpt WithConfigPath(std::string);
  friend ExporterOpt WithDefinitions(Queries);
  friend ExporterOpt WithConstLabels(std::string_view);
  friend ExporterOpt WithCacheDisabled(bool);
  friend ExporterOpt WithIntroDisabled(bool);
  friend ExporterOpt WithFailFast(bool);
  friend ExporterOpt WithNamespace(std::string);
  friend ExporterOpt WithExcludeDatabase(std::string_view);
  friend ExporterOpt WithIncludeDatabase(std::string_view);
  friend ExporterOpt WithAutoDiscovery(bool);
  friend ExporterOpt WithScrapedElsewhere(std::set<std::string>);
  friend ExporterOpt WithConnectTimeout(int);
  friend ExporterOpt WithClock(Clock*);

  explicit Exporter(std::string dsn);
  std::vector<ServerOpt> ServerOptions() const;
  void SetUpOwnMetrics();

  const std::string dsn_;
  std::string config_path_;
  std::shared_ptr<std::istream> config_reader_;
  std::optional<Queries> definitions_;
  bool disable_cache_ = false;
  bool disable_intro_ = false;
  bool auto_discovery_ = false;
  bool pgbouncer_mode_ = false;
  bool fail_fast_ = false;
  std::optional<std::set<std::string>> exclude_database_;
  std::optional<std::set<std::string>> include_database_;
  std::set<std::string> scraped_elsewhere_;
  platform::prom::Labels const_labels_;
  std::vector<std::string> tags_;
  std::string namespace_;
  int connect_timeout_ms_ = 0;
  Clock* clock_;
  CancelableContext life_;

  std::shared_ptr<Server> server_;
  Queries queries_;
  std::shared_ptr<DescriptorSet> descriptor_set_;  // shared by every server

  std::mutex lock_;  // held for a whole scrape; guards the scrape times
  TimePoint scrape_begin_{};
  TimePoint scrape_done_{};

  mutable std::shared_mutex s_lock_;  // guards servers_
  std::map<std::string, std::shared_ptr<Server>> servers_;

  // Own metrics, made once by SetUpOwnMetrics.
  std::unique_ptr<platform::prom::Gauge> up_, version_, in_recovery_, exporter_up_,
      exporter_uptime_, last_scrape_time_, scrape_duration_;
  std::unique_ptr<platform::prom::Counter> scrape_total_count_, scrape_error_count_;
  // The gauges of the servers (by "datname") and of their definitions (by
  // "datname" and "query"): samples made at every scrape from the servers'
  // statistics, which hold the values, so that nothing of them is kept twice.
  platform::prom::DescPtr server_scrape_duration_, server_scrape_total_seconds_,
      server_scrape_total_count_, server_scrape_error_count_;
  platform::prom::DescPtr query_cache_ttl_, query_scrape_total_count_, query_scrape_error_count_,
      query_scrape_predicate_skip_count_, query_scrape_duration_, query_scrape_metric_count_,
      query_scrape_hit_count_;
};

// Loads the definitions, makes and checks the primary server. Throws
// sentrel::Error when the definitions cannot be read. Without fail-fast it
// checks the primary again every 10 s until it answers or `ctx` ends.
NewExporterResult NewExporter(const Context& ctx, std::string dsn,
                              const std::vector<ExporterOpt>& opts = {});

// "a=1, b=2" as labels; malformed items are logged and dropped. nullopt when
// no label remains.
std::optional<platform::prom::Labels> parseConstLabels(std::string_view text);
// "x, ,y," as {"x", "y"}; nullopt when no item remains.
std::optional<std::vector<std::string>> parseCSV(std::string_view text);

// The command-line flags of a standalone exporter. Nothing parses them here;
// they document what a standalone build would accept.
struct ExporterFlag {
  std::string_view name;
  std::string_view short_name;
  std::string_view env;
  std::string_view default_value;
  std::string_view help;
};
const std::vector<ExporterFlag>& ExporterFlags();
inline constexpr std::string_view kDefaultListenAddress = ":9630";

}  // namespace sentrel::metrics::sqlexporter
