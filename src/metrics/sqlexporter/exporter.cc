/*
 * Builds an exporter for one PostgreSQL or pgbouncer server, follows that server's other databases
 * when auto discovery is on, and turns scrapes into samples plus metrics about the exporter
 * itself. NewExporter applies the options, loads the definitions, makes and checks the primary
 * server, and then sets up the own metrics, whose prefix depends on the kind of server.
 * Exporter::Collect and Exporter::Check hold lock_ and so never overlap. The discovered servers
 * have a separate lock, s_lock_, because database changes edit that set. Both run under life_,
 * which Close and the destructor cancel.
 */
#include "metrics/sqlexporter/exporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "metrics/sqlexporter/logger.h"

namespace sentrel::metrics::sqlexporter {

namespace prom = platform::prom;

namespace {

// Text for the log: the set {a, b} gives "map[a:true b:true]". An unset set and an empty one both
// give "map[]".
std::string SetText(const std::optional<std::set<std::string>>& s) {
  if (!s) return "map[]";
  std::vector<std::string> items;
  for (const auto& i : *s) items.push_back(i + ":true");
  return fmt::format("map[{}]", fmt::join(items, " "));
}

// Blank text, for which parseCSV returns nullopt, becomes an empty set here. An exclude or include
// option made from blank text therefore leaves its field set but empty, and readers of the field
// have to allow for that.
std::set<std::string> CSVSet(std::string_view csv) {
  std::set<std::string> out;
  if (auto items = parseCSV(csv)) out.insert(items->begin(), items->end());
  return out;
}

// The cast cuts to whole seconds, so a time 0.9 s past second 1700000000 is reported as
// 1700000000.
double UnixSeconds(SystemClock::time_point t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// ---- options -------------------------------------------------------------------------------

ExporterOpt WithConfigReader(std::shared_ptr<std::istream> reader) {
  // Options merely store values; NewExporter applies them in list order, so the later of two that
  // set one field wins. Assigning a copy of the capture leaves the option reusable, but a reused
  // reader option shares one stream, which the first exporter consumes.
  return [r = std::move(reader)](Exporter& e) { e.config_reader_ = r; };
}
ExporterOpt WithConfigPath(std::string path) {
  return [p = std::move(path)](Exporter& e) { e.config_path_ = p; };
}
ExporterOpt WithDefinitions(Queries queries) {
  return [q = std::move(queries)](Exporter& e) { e.definitions_ = q; };
}
ExporterOpt WithConstLabels(std::string_view text) {
  return [t = std::string(text)](Exporter& e) {
    // Parsed when the option is applied, so complaints about malformed items are logged then and
    // not when the option is made. Text without a usable pair clears the labels.
    e.const_labels_ = parseConstLabels(t).value_or(prom::Labels{});
  };
}
ExporterOpt WithCacheDisabled(bool disabled) {
  return [disabled](Exporter& e) { e.disable_cache_ = disabled; };
}
ExporterOpt WithIntroDisabled(bool disabled) {
  return [disabled](Exporter& e) { e.disable_intro_ = disabled; };
}
ExporterOpt WithFailFast(bool fail_fast) {
  return [fail_fast](Exporter& e) { e.fail_fast_ = fail_fast; };
}
ExporterOpt WithNamespace(std::string ns) {
  return [n = std::move(ns)](Exporter& e) { e.namespace_ = n; };
}
ExporterOpt WithExcludeDatabase(std::string_view csv) {
  return [s = CSVSet(csv)](Exporter& e) { e.exclude_database_ = s; };
}
ExporterOpt WithIncludeDatabase(std::string_view csv) {
  return [s = CSVSet(csv)](Exporter& e) { e.include_database_ = s; };
}
ExporterOpt WithAutoDiscovery(bool on) {
  return [on](Exporter& e) { e.auto_discovery_ = on; };
}
ExporterOpt WithScrapedElsewhere(std::set<std::string> databases) {
  return [d = std::move(databases)](Exporter& e) { e.scraped_elsewhere_ = d; };
}
ExporterOpt WithConnectTimeout(int milliseconds) {
  return [milliseconds](Exporter& e) { e.connect_timeout_ms_ = milliseconds; };
}
ExporterOpt WithClock(Clock* clock) {
  // Null selects the real clock. The exporter keeps a bare pointer, so a clock passed in has to
  // outlive it.
  return [clock](Exporter& e) { e.clock_ = clock ? clock : &RealClock(); };
}

// ---- text parsers --------------------------------------------------------------------------

std::optional<prom::Labels> parseConstLabels(std::string_view text) {
  // A bad item is skipped and the rest is kept: "a=1, b = 2,c" gives a and b and logs c. A
  // repeated key takes its last value. The result is nullopt, never an empty map, when no pair is
  // left.
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  prom::Labels labels;
  size_t start = 0;
  // After a trailing comma start equals text.size(), where substr is still valid and gives an
  // empty item. For "a=1," that item is logged as malformed and a is kept.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view raw = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view item = TrimSpace(raw);
    size_t eq = item.find('=');
    // A second equals sign rejects the whole item, so a value cannot contain one: "a=b=c" is
    // logged and dropped.
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos) {
      logErrorf("malformed labels format {}, should be \"key=value\"", Quote(item));
    } else {
      std::string_view key = TrimSpace(item.substr(0, eq));
      std::string_view value = TrimSpace(item.substr(eq + 1));
      // An item such as "a=" has the right format but no value, and is left out without a log
      // line.
      if (!key.empty() && !value.empty()) labels[std::string(key)] = std::string(value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (labels.empty()) return std::nullopt;
  return labels;
}

std::optional<std::vector<std::string>> parseCSV(std::string_view text) {
  // Keeps order and duplicates and drops blank items without logging: " a, ,b" gives a and b. Text
  // that is blank or holds just commas gives nullopt, so a caller never receives an empty list.
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view item = TrimSpace(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- the exporter --------------------------------------------------------------------------

Exporter::Exporter(std::string dsn)
    : dsn_(std::move(dsn)), clock_(&RealClock()), life_(WithCancel(Context::Background())) {}

// Ends the context that scrapes and checks run under. Closing the servers and logging their errors
// is done by Close.
Exporter::~Exporter() { life_.Cancel(); }

// The primary and the discovered servers are all built from this list, so they share definitions,
// labels, clock and descriptors. NewExporter must have loaded queries_ and made descriptor_set_
// before the first call, since the values are taken at the time of the call.
std::vector<ServerOpt> Exporter::ServerOptions() const {
  return {WithQueries(queries_),
          WithConstLabel(const_labels_),
          WithCachePolicy(disable_cache_),
          WithServerTags(tags_),
          WithServerConnectTimeout(connect_timeout_ms_),
          WithServerClock(clock_),
          WithDescriptorSet(descriptor_set_)};
}

// Conflicting options and definitions that cannot be loaded throw. An unreachable primary does
// not: its error comes back beside a finished exporter, and the caller decides whether to go on.
NewExporterResult NewExporter(const Context& ctx, std::string dsn,
                              const std::vector<ExporterOpt>& opts) {
  std::shared_ptr<Exporter> e(new Exporter(std::move(dsn)));
  for (const auto& opt : opts) opt(*e);

  // This has to precede the next block, which resets definitions_ and so removes the sign of a
  // conflict.
  if (e->definitions_ && (!e->config_path_.empty() || e->config_reader_)) {
    throw Error("exporter definitions exclude the configPath and configReader options");
  }
  if (e->definitions_) {
    e->queries_ = std::move(*e->definitions_);
    e->definitions_.reset();
  }
  if (!e->config_path_.empty()) {
    if (e->config_reader_) {
      throw Error("exporter configPath and configReader options are mutually exclusive");
    }
    try {
      e->queries_ = LoadConfig(e->config_path_);
    } catch (...) {
      throw Wrap(fmt::format("fail loading config file {}", e->config_path_));
    }
  }
  if (e->config_reader_) {
    // Read at most one byte more than a definition file may hold, in pieces:
    // a buffer of the whole limit would touch megabytes for a text of tens of
    // kilobytes, and glibc, freeing a chunk that large, raises its mapping
    // and trim thresholds, keeping up to twice that much free heap from then
    // on.
    std::string text;
    constexpr size_t kPiece = 64 << 10;
    // The limit plus one byte is what separates a text of exactly the limit, which passes the size
    // test below, from a longer one. A text of 100 KiB takes two turns: 64 KiB, then 36 KiB, after
    // which the buffer is cut back to what arrived. The loop condition keeps the requested size at
    // one byte or more.
    while (text.size() <= kMaxConfigFileBytes) {
      const size_t had = text.size();
      text.resize(had + std::min(kPiece, kMaxConfigFileBytes + 1 - had));
      e->config_reader_->read(text.data() + had, static_cast<std::streamsize>(text.size() - had));
      if (e->config_reader_->bad()) throw Error("fail reading config file: read error");
      text.resize(had + static_cast<size_t>(e->config_reader_->gcount()));
      // A read that comes up short sets the end and fail bits. That is the normal way out, which
      // is why the error test above asks for bad() alone.
      if (!*e->config_reader_) break;
    }
    e->config_reader_.reset();  // read once; its text is not kept for the exporter's life
    if (text.size() > kMaxConfigFileBytes) {
      throw Error(
          fmt::format("fail reading config file: larger than {} bytes", kMaxConfigFileBytes));
    }
    try {
      e->queries_ = ParseConfig(text);
    } catch (...) {
      throw Wrap("fail parsing config file");
    }
  }
  logDebugf("exporter init with {} queries", e->queries_.size());

  e->descriptor_set_ = std::make_shared<DescriptorSet>(e->const_labels_);
  e->server_ = Server::NewServer(e->dsn_, e->ServerOptions());
  if (e->auto_discovery_) {
    logInfof("auto discovery is enabled, excludeDatabase={}, includeDatabase={}",
             SetText(e->exclude_database_), SetText(e->include_database_));
    // The exporter owns the server and the server holds this callback, so a shared pointer here
    // would form a cycle that keeps both alive. The callback is installed before the first Check,
    // and on the primary alone: a discovered server has none and cannot add further servers.
    std::weak_ptr<Exporter> weak = e;
    e->server_->set_on_database_change([weak](const DatabaseChanges& changes) {
      if (auto self = weak.lock()) self->OnDatabaseChange(changes);
    });
  }

  logDebugf("check primary server connectivity");
  std::exception_ptr err = e->server_->Check(ctx);
  if (err) {
    if (e->fail_fast_) {
      logErrorf("fail connecting to primary server: {}, exit", ErrorText(err));
    } else {
      // Without fail-fast, start-up stays in this loop until a check succeeds or ctx ends.
      while (err) {
        logErrorf("fail connecting to primary server: {}, retrying in 10s", ErrorText(err));
        // The connection error is replaced here by one saying why the waiting stopped, with a
        // passed deadline told apart from a cancellation.
        if (!e->clock_->SleepFor(ctx, kStartupRetryInterval) || ctx.Done()) {
          err = ctx.DeadlineExceeded() ? std::make_exception_ptr(DeadlineExceededError())
                                       : std::make_exception_ptr(CanceledError());
          break;
        }
        err = e->server_->Check(ctx);
      }
    }
    // An error remains after a fail-fast failure or an ended ctx. The server is planned all the
    // same, so the exporter is not handed back with an unplanned server.
    if (err) e->server_->Plan();
  }
  // Must come before SetUpOwnMetrics, which picks the default prefix by this flag.
  e->pgbouncer_mode_ = e->server_->PgbouncerMode();
  e->SetUpOwnMetrics();
  return {e, err};
}

// Makes two kinds of metrics: objects that hold their value from scrape to scrape, and bare
// descriptors for the figures by server and by query, whose values Collect reads anew from the
// servers. Collect dereferences all of them, so this has to run before the first scrape.
void Exporter::SetUpOwnMetrics() {
  // A prefix given by option wins; the server's kind decides only when there is none.
  if (namespace_.empty()) namespace_ = pgbouncer_mode_ ? "pgbouncer" : "pg";
  auto opts = [&](std::string subsystem, std::string name, std::string help) {
    return prom::Opts{namespace_, std::move(subsystem), std::move(name), std::move(help),
                      const_labels_};
  };
  up_ = std::make_unique<prom::Gauge>(
      opts("", "up", "last scrape was able to connect to the server: 1 for yes, 0 for no"));
  version_ = std::make_unique<prom::Gauge>(opts("", "version", "server version number"));
  in_recovery_ = std::make_unique<prom::Gauge>(
      opts("", "in_recovery", "server is in recovery mode? 1 for yes 0 for no"));
  exporter_up_ = std::make_unique<prom::Gauge>(
      opts("exporter", "up", "always be 1 if your could retrieve metrics"));
  exporter_uptime_ = std::make_unique<prom::Gauge>(
      opts("exporter", "uptime", "seconds since exporter primary server inited"));
  scrape_total_count_ = std::make_unique<prom::Counter>(
      opts("exporter", "scrape_total_count", "times exporter was scraped for metrics"));
  scrape_error_count_ = std::make_unique<prom::Counter>(
      opts("exporter", "scrape_error_count", "times exporter was scraped for metrics and failed"));
  scrape_duration_ = std::make_unique<prom::Gauge>(
      opts("exporter", "scrape_duration", "seconds exporter spending on scraping"));
  last_scrape_time_ =
      std::make_unique<prom::Gauge>(opts("exporter", "last_scrape_time", "last scrape timestamp"));
  auto server_vec = [&](std::string name, std::string help) {
    return prom::DescFromOpts(opts("exporter_server", std::move(name), std::move(help)),
                              {"datname"});
  };
  server_scrape_duration_ =
      server_vec("scrape_duration", "seconds exporter server spending on scraping last scrape");
  server_scrape_total_seconds_ = server_vec(
      "scrape_total_seconds", "cumulative total seconds exporter server spending on scraping");
  server_scrape_total_count_ =
      server_vec("scrape_total_count", "times exporter server was scraped for metrics");
  server_scrape_error_count_ =
      server_vec("scrape_error_count", "times exporter server was scraped for metrics and failed");
  // The label order, datname and then query, must match the order in which Collect builds its
  // label values. Swapped, the two would still be accepted but would carry each other's text.
  auto query_vec = [&](std::string name, std::string help) {
    return prom::DescFromOpts(opts("exporter_query", std::move(name), std::move(help)),
                              {"datname", "query"});
  };
  query_cache_ttl_ = query_vec("cache_ttl", "times to live of query cache");
  query_scrape_total_count_ =
      query_vec("scrape_total_count", "times exporter server was scraped for metrics");
  query_scrape_error_count_ = query_vec("scrape_error_count", "times the query failed");
  query_scrape_predicate_skip_count_ =
      query_vec("scrape_predicate_skip_count",
                "times the query was skipped due to a predicate returning false");
  query_scrape_duration_ = query_vec("scrape_duration", "seconds query spending on scraping");
  query_scrape_metric_count_ =
      query_vec("scrape_metric_count", "numbers of metrics been scraped from this query");
  query_scrape_hit_count_ = query_vec("scrape_hit_count", "numbers been scraped from this query");
  // Set once and not touched again, since a scrape that delivers this metric shows by itself that
  // the exporter is up.
  exporter_up_->Set(1);
}

void Exporter::Describe(const prom::DescSink& out) {
  if (server_) server_->Describe(out);
}

// Servers are scraped one after another, the primary first. The lock is held to the end, so a
// second scrape waits, and the statistics gathered below cannot be changed by another scrape in
// between.
void Exporter::Collect(const prom::MetricSink& out) {
  std::lock_guard lock(lock_);
  scrape_total_count_->Inc();
  scrape_begin_ = clock_->Now();
  server_->Collect(life_, out);
  // Listed after the primary's scrape, so a change made to the set during that scrape already
  // counts in this one.
  std::vector<std::shared_ptr<Server>> added = IterateServer();
  for (const auto& s : added) s->Collect(life_, out);
  scrape_done_ = clock_->Now();
  last_scrape_time_->Set(UnixSeconds(clock_->SystemNow()));
  scrape_duration_->Set(std::chrono::duration<double>(scrape_done_ - scrape_begin_).count());
  version_->Set(server_->Version());
  // The primary alone decides up and the error count; a failing discovered server shows in its own
  // figures. While the primary is down in_recovery_ keeps its last value, so it should be read
  // together with up_.
  if (server_->UP()) {
    up_->Set(1);
    in_recovery_->Set(server_->Recovery() ? 1 : 0);
  } else {
    up_->Set(0);
    scrape_error_count_->Inc();
  }
  exporter_uptime_->Set(server_->Uptime());

  // The metrics of the servers and of their definitions, as gauges by label
  // values (a later server with the same values replaces an earlier one's).
  using Gauges = std::map<std::vector<std::string>, double>;
  // The position in this array ties a descriptor to its figures: the first four are filled by
  // index for each server, the other seven through fill at kServerGauges plus 0 to 6. Moving an
  // entry without its index would publish figures under another metric's name.
  const prom::DescPtr* descs[] = {&server_scrape_duration_,    &server_scrape_total_seconds_,
                                  &server_scrape_total_count_, &server_scrape_error_count_,
                                  &query_cache_ttl_,           &query_scrape_total_count_,
                                  &query_scrape_error_count_,  &query_scrape_predicate_skip_count_,
                                  &query_scrape_duration_,     &query_scrape_metric_count_,
                                  &query_scrape_hit_count_};
  constexpr size_t kServerGauges = 4;
  std::vector<Gauges> gauges(std::size(descs));
  // Added only now because the primary was scraped before the loop above and would otherwise run
  // twice. Being last, its figures win if a discovered server reports the same datname.
  added.push_back(server_);
  for (const auto& s : added) {
    ServerStats st = s->Stats();
    const std::string& d = st.datname;
    prom::CheckLabelValues(**descs[0], {d});  // throws, ending the scrape, for a name not UTF-8
    gauges[0][{d}] = st.duration;
    gauges[1][{d}] = st.total_seconds;
    gauges[2][{d}] = st.total_count;
    gauges[3][{d}] = st.error_count;
    auto fill = [&](size_t i, const std::map<std::string, double>& m) {
      for (const auto& [q, v] : m) {
        std::vector<std::string> values{d, q};
        // A query name that is not valid as a label value costs just this one figure and a
        // warning, unlike a bad datname, which ends the scrape.
        try {
          prom::CheckLabelValues(**descs[i], values);
        } catch (const std::exception& e) {
          logWarnf("exporter metric of query [{}] dropped: {}", q, e.what());
          continue;
        }
        gauges[i][std::move(values)] = v;
      }
    };
    fill(kServerGauges + 0, st.cache_ttl);
    fill(kServerGauges + 1, st.total);
    fill(kServerGauges + 2, st.error);
    fill(kServerGauges + 3, st.predicate_skip);
    fill(kServerGauges + 4, st.duration_s);
    fill(kServerGauges + 5, st.metric);
    fill(kServerGauges + 6, st.hit);
  }

  // Sent after the updates above, so the counts, duration and state describe the scrape that
  // carries them.
  for (prom::ValueMetric* m : std::initializer_list<prom::ValueMetric*>{
           up_.get(), version_.get(), in_recovery_.get(), exporter_up_.get(),
           exporter_uptime_.get(), last_scrape_time_.get(), scrape_total_count_.get(),
           scrape_error_count_.get(), scrape_duration_.get()}) {
    m->Collect(out);
  }
  // The figures were collected into a local, so those of a removed database are gone at the next
  // scrape instead of being repeated with their last value.
  for (size_t i = 0; i < std::size(descs); ++i) {
    for (const auto& [values, v] : gauges[i]) {
      prom::CollectedMetric m;
      m.desc = *descs[i];
      m.type = prom::MetricType::kGauge;
      m.metric.labels = m.desc->LabelPairs(values);
      m.metric.value = v;
      out(std::move(m));
    }
  }
}

// Filters run in a fixed order, so a name on both lists is excluded. They apply to removals as
// well, which loses nothing: a name they bar was not added here either. With postgres excluded and
// no include list, the additions app and postgres create a server for app alone.
void Exporter::OnDatabaseChange(const DatabaseChanges& changes) {
  const std::string primary = server_->scrape_database();
  for (const auto& [name, added] : changes) {
    if (name == primary) continue;
    const char* op = added ? "add" : "del";
    if (exclude_database_ && exclude_database_->contains(name)) {
      logInfof("skip database change: {} {} according to in excluded database list", op, name);
      continue;
    }
    // An empty include set means no restriction; without the emptiness test it would shut out
    // every database.
    if (include_database_ && !include_database_->empty() && !include_database_->contains(name)) {
      logInfof("skip database change: {} {} according to not in include database list", op, name);
      continue;
    }
    if (scraped_elsewhere_.contains(name)) {
      logInfof("skip database change: {} {} as another exporter of this server scrapes it", op,
               name);
      continue;
    }
    if (added) {
      CreateServer(name);
    } else {
      RemoveServer(name);
    }
  }
}

// The new server is built and marked as forked before it enters the map, because a scrape may pick
// it up from there at once. The lock covers just the insertion, so building a server does not hold
// up readers of the map.
void Exporter::CreateServer(const std::string& datname) {
  std::string dsn = ReplaceDatname(dsn_, datname);
  if (dsn.empty()) return;  // logged by ReplaceDatname
  // The address goes through ShadowPGURL before it is logged, as a connection string can contain a
  // password.
  logInfof("spawn new server for database {} : {}", datname, ShadowPGURL(dsn));
  auto s = Server::NewServer(dsn, ServerOptions());
  s->set_forked(true);
  {
    std::unique_lock lock(s_lock_);
    servers_[datname] = s;
  }
  logInfof("database {} is installed due to auto-discovery", datname);
}

// The server leaves the map under the lock but is closed after it, so a slow close does not block
// IterateServer. A scrape that has already copied the pointer keeps the object alive until it is
// done with it. An unknown name is logged and otherwise ignored.
void Exporter::RemoveServer(const std::string& datname) {
  std::shared_ptr<Server> removed;
  {
    std::unique_lock lock(s_lock_);
    auto it = servers_.find(datname);
    if (it != servers_.end()) {
      removed = std::move(it->second);
      servers_.erase(it);
    }
  }
  logWarnf("database {} is removed due to auto-discovery", datname);
  if (removed) {
    if (auto err = removed->Close()) {
      logErrorf("fail closing server {}: {}", removed->Name(), ErrorText(err));
    }
  }
}

// Returns a copy of the pointers so that callers can scrape or close servers without holding
// s_lock_. If it were held over a scrape, a database change would have to wait for that scrape's
// queries.
std::vector<std::shared_ptr<Server>> Exporter::IterateServer() const {
  std::shared_lock lock(s_lock_);
  std::vector<std::shared_ptr<Server>> out;
  out.reserve(servers_.size());
  for (const auto& [name, s] : servers_) out.push_back(s);
  return out;
}

bool Exporter::Up() const { return server_ && server_->UP(); }
bool Exporter::Recovery() const { return server_ && server_->Recovery(); }

// Tests go from the least known state to the most: no server, not reachable, then the role. The
// role is asked for only while the server is up.
std::string Exporter::Status() const {
  if (!server_) return "unknown";
  if (!server_->UP()) return "down";
  if (server_->Recovery()) return "replica";
  return "primary";
}

std::string Exporter::Explain() const { return server_->Explain(); }

std::string Exporter::Stat() const {
  logDebugf("stats invoked");
  return server_->Stat();
}

// Waits for a running scrape, since both take lock_, and the health handlers that call this wait
// with it. A failure is logged and not returned; callers read the outcome through Up and Recovery.
void Exporter::Check() {
  std::exception_ptr err;
  {
    std::lock_guard lock(lock_);
    err = server_->Check(life_);
  }
  if (err) {
    logErrorf("exporter check failure: {}", ErrorText(err));
  } else {
    logDebugf("exporter check ok");
  }
}

// Cancelling comes first, so work running under life_ is told to stop before its server is closed.
// The context is not renewed, so the exporter cannot be put back to use afterwards. A server that
// fails to close is logged and the others are still closed.
void Exporter::Close() {
  life_.Cancel();
  std::vector<std::shared_ptr<Server>> all{server_};
  for (const auto& s : IterateServer()) all.push_back(s);
  for (const auto& s : all) {
    if (auto err = s->Close()) logErrorf("fail closing server {}: {}", s->Name(), ErrorText(err));
  }
  logInfof("pg exporter closed");
}

HttpAnswer Exporter::ExplainFunc() const { return {200, "text/html; charset=UTF-8", Explain()}; }
HttpAnswer Exporter::StatFunc() const { return {200, "text/plain; charset=UTF-8", Stat()}; }
// Checks the server on each request, so the answer reflects its present state and not that of the
// last scrape.
HttpAnswer Exporter::UpCheckFunc() {
  Check();
  return {Up() ? 200 : 503, "text/html; charset=UTF-8", Status()};
}
HttpAnswer Exporter::PrimaryCheckFunc() {
  Check();
  // 503 means down, and 404 means up but in the other role, so a client that looks only at the
  // status code can route to the primary. In recovery this handler answers 404 where
  // ReplicaCheckFunc answers 200.
  int status = !Up() ? 503 : Recovery() ? 404 : 200;
  return {status, "text/html; charset=UTF-8", Status()};
}
HttpAnswer Exporter::ReplicaCheckFunc() {
  Check();
  // The mirror image of the primary check; for one and the same state of a running server, just
  // one of the two answers 200.
  int status = !Up() ? 503 : Recovery() ? 200 : 404;
  return {status, "text/html; charset=UTF-8", Status()};
}

// The table is built on the first call, which the language makes thread-safe, and the reference
// stays valid for the rest of the program. Defaults are texts, so the 100 of connect-timeout has
// to be turned into a number before it can reach WithConnectTimeout.
const std::vector<ExporterFlag>& ExporterFlags() {
  static const std::vector<ExporterFlag> flags = {
      {"url", "u", "", "", "postgres target url"},
      {"config", "c", "", "", "path to config dir or file"},
      {"label", "l", "PG_EXPORTER_LABEL", "",
       "constant lables:comma separated list of label=value pair"},
      {"tag", "t", "PG_EXPORTER_TAG", "", "tags,comma separated list of server tag"},
      {"disable-cache", "C", "PG_EXPORTER_DISABLE_CACHE", "false", "force not using cache"},
      {"disable-intro", "m", "PG_EXPORTER_DISABLE_INTRO", "false",
       "disable collector level introspection metrics"},
      {"auto-discovery", "a", "PG_EXPORTER_AUTO_DISCOVERY", "false",
       "automatically scrape all database for given server"},
      {"exclude-database", "x", "PG_EXPORTER_EXCLUDE_DATABASE", "template0,template1,postgres",
       "excluded databases when enabling auto-discovery"},
      {"include-database", "i", "PG_EXPORTER_INCLUDE_DATABASE", "",
       "included databases when enabling auto-discovery"},
      {"namespace", "n", "PG_EXPORTER_NAMESPACE", "",
       "prefix of built-in metrics, (pg|pgbouncer) by default"},
      {"fail-fast", "f", "PG_EXPORTER_FAIL_FAST", "false",
       "fail fast instead of waiting during start-up"},
      {"connect-timeout", "T", "PG_EXPORTER_CONNECT_TIMEOUT", "100",
       "connect timeout in ms, 100 by default"},
      {"web.telemetry-path", "P", "PG_EXPORTER_TELEMETRY_PATH", "/metrics",
       "URL path under which to expose metrics."},
      {"dry-run", "D", "", "false", "dry run and print raw configs"},
      {"explain", "E", "", "false", "explain server planned queries"},
      {"log.level", "", "", "info", "log level: debug|info|warn|error]"},
      {"log.format", "", "", "logfmt", "log format: logfmt|json"},
      {"web.listen-address", "", "", kDefaultListenAddress,
       "addresses on which to expose metrics and web interface"},
  };
  return flags;
}

}  // namespace sentrel::metrics::sqlexporter
