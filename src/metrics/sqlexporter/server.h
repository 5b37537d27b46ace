// One monitored database seen through one connection string: an exporter's
// primary database, or another database of the same instance that
// auto-discovery added.
//
// At every scrape the server checks the database (connectivity, version,
// recovery state, current database and user, the databases, schemas and
// extensions), plans again when what it found changed, and then lets its
// collectors run in priority order, keeping per-query statistics for the
// exporter's own metrics. It reports changes of the database list to the
// database-change operation, which drives auto-discovery.
//
// The server owns one pool of a single connection (replaced after 60 s),
// opened by its first check and closed by `Close`; every check query and every
// definition runs on that connection one after another.
//
// Locks: `Collect` holds the server's lock exclusively from the check to the
// last statistic; readers (`Describe`, `Stats`, the state accessors) take it
// shared. Inside, the database-list lock is held while the list is compared
// and while the database-change operation runs. Order: server lock,
// database-list lock, then whatever the change operation takes.
#pragma once

#include <exception>
#include <functional>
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
#include "db/pool.h"
#include "db/value.h"
#include "metrics/sqlexporter/collector.h"
#include "metrics/sqlexporter/query.h"
#include "platform/prom/collector.h"
#include "platform/prom/desc.h"

namespace sentrel::metrics::sqlexporter {

class Server;
using ServerOpt = std::function<void(Server&)>;

ServerOpt WithQueries(Queries queries);
ServerOpt WithConstLabel(platform::prom::Labels labels);
ServerOpt WithCachePolicy(bool disable_cache);
ServerOpt WithServerTags(std::vector<std::string> tags);
ServerOpt WithServerConnectTimeout(int milliseconds);
// The clock of scrape times and cache ages (the real one by default).
ServerOpt WithServerClock(Clock* clock);
// Descriptors shared with other servers; used while the set's labels are the
// server's constant labels (else the server makes its own).
ServerOpt WithDescriptorSet(std::shared_ptr<DescriptorSet> set);

// Changes of the database list: true for a new database, false for a vanished
// one.
using DatabaseChanges = std::map<std::string, bool>;
using DatabaseChangeFunc = std::function<void(const DatabaseChanges&)>;

// A server's statistics, copied for the exporter's own metrics.
struct ServerStats {
  std::string datname;
  double duration = 0;       // seconds of the latest scrape
  double total_seconds = 0;  // of all scrapes
  double total_count = 0;
  double error_count = 0;
  std::map<std::string, double> cache_ttl, total, hit, error, predicate_skip, metric, duration_s;
};

struct Compatibility {
  bool ok = true;
  std::string reason;  // why not, when !ok
};

// What a server's latest check found, as the placement rules see it.
struct ServerFacts {
  std::string name;  // the server's Name()
  bool pgbouncer_mode = false;
  int version = 0;  // 0: not known
  bool recovery = false;
  bool forked = false;
  std::string database;
  std::string username;
  std::set<std::string> extensions;
  std::set<std::string> namespaces;
  std::vector<std::string> tags;
};

// The placement rules of a definition, in order: skip flag, pgbouncer match,
// version bounds, tags; the first rule that fails gives the reason.
Compatibility CheckCompatible(const Query& query, const ServerFacts& facts);

class Server {
 public:
  // Makes the server without connecting.
  static std::shared_ptr<Server> NewServer(std::string dsn, const std::vector<ServerOpt>& opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One scrape; never throws.
  void Collect(const Context& ctx, const platform::prom::MetricSink& out);
  // The descriptors of the current collectors.
  void Describe(const platform::prom::DescSink& out);
  // Rebuilds the collectors from the definitions (replaced by `queries` when
  // given, keyed by their names).
  void Plan(const std::optional<std::vector<QueryPtr>>& queries = std::nullopt);
  Compatibility Compatible(const Query& query) const;
  ServerFacts Facts() const;
  void ResetStats();

  // Runs the server's check (outside a scrape); the error, or null.
  std::exception_ptr Check(const Context& ctx);

  // The database name when known, else the masked connection string.
  std::string Name() const;
  double Duration() const;
  double Uptime() const;
  std::exception_ptr Error() const;
  bool HasTag(std::string_view tag) const;
  sentrel::Duration GetConnectTimeout() const;
  std::string Explain() const;
  std::string ExplainHTML() const;
  std::string Stat() const;
  ServerStats Stats() const;

  bool UP() const;
  bool Recovery() const;
  int Version() const;
  std::string Database() const;
  std::string Username() const;
  bool PgbouncerMode() const { return pgbouncer_mode_; }
  bool Forked() const { return forked_; }
  bool Planned() const;
  std::vector<std::shared_ptr<Collector>> Collectors() const;
  const platform::prom::Labels& labels() const { return labels_; }
  const std::string& dsn() const { return dsn_; }

  // Set before the server is shared.
  void set_forked(bool forked) { forked_ = forked; }
  void set_on_database_change(DatabaseChangeFunc fn) { on_database_change_ = std::move(fn); }

  // Closes the pool when there is one; the error, or null.
  std::exception_ptr Close();
  bool HasPool() const;

  // For the collectors, during a scrape (under the server's lock).
  TimePoint scrape_begin() const { return scrape_begin_; }
  bool disable_cache() const { return disable_cache_; }
  Clock& clock() const { return *clock_; }
  int scrape_version() const { return version_; }
  const std::string& scrape_database() const { return database_; }
  // Runs a statement without arguments on the server's pool (simple protocol
  // on a pgbouncer console).
  db::Rows RunQuery(const Context& ctx, const std::string& sql);
  // The descriptors of `query` with this server's constant labels.
  std::shared_ptr<const DescriptorMap> Descriptors(const QueryPtr& query) const;

 private:
  friend ServerOpt WithQueries(Queries);
  friend ServerOpt WithConstLabel(platform::prom::Labels);
  friend ServerOpt WithCachePolicy(bool);
  friend ServerOpt WithServerTags(std::vector<std::string>);
  friend ServerOpt WithServerConnectTimeout(int);
  friend ServerOpt WithServerClock(Clock*);
  friend ServerOpt WithDescriptorSet(std::shared_ptr<DescriptorSet>);

  explicit Server(std::string dsn);
  std::exception_ptr RunCheck(const Context& ctx);
  std::exception_ptr PostgresPrecheck(const Context& ctx);
  std::exception_ptr PgbouncerPrecheck(const Context& ctx);
  void OpenPool();
  void PlanLocked();
  void ResetStatsLocked();

  const std::string dsn_;
  Queries queries_;
  platform::prom::Labels labels_;
  bool disable_cache_ = false;
  std::vector<std::string> tags_;
  int connect_timeout_ms_ = 0;
  Clock* clock_;
  std::shared_ptr<DescriptorSet> descriptor_set_;
  bool pgbouncer_mode_ = false;
  bool forked_ = false;
  DatabaseChangeFunc on_database_change_;
  TimePoint server_init_;

  mutable std::shared_mutex lock_;  // exclusive for a scrape; guards what follows
  std::shared_ptr<db::Pool> pool_;
  std::exception_ptr err_;
  bool up_ = false;
  bool recovery_ = false;
  int version_ = 0;
  std::string database_;
  std::string username_;
  std::set<std::string> namespaces_;
  std::set<std::string> extensions_;
  bool planned_ = false;
  std::vector<std::shared_ptr<Collector>> collectors_;
  TimePoint scrape_begin_{};
  TimePoint scrape_done_{};
  double error_count_ = 0;
  double total_count_ = 0;
  double total_time_ = 0;
  std::map<std::string, double> query_cache_ttl_, query_scrape_total_count_,
      query_scrape_hit_count_, query_scrape_error_count_, query_scrape_predicate_skip_count_,
      query_scrape_metric_count_, query_scrape_duration_;

  std::mutex dblist_mu_;  // guards databases_ while the list is compared
  std::set<std::string> databases_;
};

// major * 10000 + minor * 100 + patch of the first "N.N.N" in `text`; 0 when
// there is none.
int ParseSemver(std::string_view text);

// The database a connection string names, read as libpq reads it (and as
// ReplaceDatname writes it): a URL's path or `dbname` parameter, leading
// slashes removed, or key=value text's `dbname`; empty when it names none
// or does not parse.
std::string ParseDatname(std::string_view dsn);
// The connection string with only its database replaced by `datname`, in its
// own form (db::ReplaceDatabase: a URL's path, key=value text's `dbname`), so
// that no name can change the host, the user or the parameters; empty, with
// a warning naming the masked string, for one that cannot be rewritten.
std::string ReplaceDatname(std::string_view dsn, std::string_view datname);
// The connection string with every password shown as "xxxxx". A URL that
// does not parse gives a fully masked text and an error line.
std::string ShadowPGURL(std::string_view dsn);

// A PostgreSQL text array in its text form.
struct pgTextArray {
  std::vector<std::string> items;
  // NULL gives an empty list; texts and bytes are parsed; throws
  // sentrel::Error for other values and malformed literals.
  void Scan(const db::Value& value);
};

}  // namespace sentrel::metrics::sqlexporter
