/*
 * Watches one PostgreSQL or pgbouncer server: learns what it is, picks the queries that fit it,
 * and runs them as Prometheus collectors. Collect drives this under the exclusive lock_: a check
 * refreshes the server facts, a plan is rebuilt if planned_ was cleared, then the installed
 * collectors run in priority order and their statistics are recorded. Most accessors take lock_
 * shared, so they wait for a running scrape, while Name and the check helpers take no lock_
 * themselves. The pool is opened by the first check, and again by a later one if Close has dropped
 * it. The functions at the top read, rewrite and mask connection strings, so that names and log
 * lines need not show a password.
 */
#include "metrics/sqlexporter/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"
#include "db/errors.h"
#include "metrics/sqlexporter/logger.h"

namespace sentrel::metrics::sqlexporter {

namespace prom = platform::prom;

namespace {

// Yields the version as one integer, 140005 for 14.5, which can be compared directly with a
// query's min_version and max_version.
constexpr std::string_view kVersionSQL = "SHOW server_version_num;";
constexpr std::string_view kApplicationNameSQL = "SET application_name = pg_exporter;";
// The column order must match the Scan in PostgresPrecheck. Templates and databases that refuse
// connections are left out of the first array, so they are not offered to the database change
// callback as new.
constexpr std::string_view kCatalogSQL =
    "SELECT current_catalog, current_user, pg_catalog.pg_is_in_recovery(),\n"
    "\t(SELECT pg_catalog.array_agg(d.datname)::text[] AS databases FROM pg_catalog.pg_database "
    "d WHERE d.datallowconn AND NOT d.datistemplate),\n"
    "\t(SELECT pg_catalog.array_agg(n.nspname)::text[] AS namespaces FROM "
    "pg_catalog.pg_namespace n),\n"
    "\t(SELECT pg_catalog.array_agg(e.extname)::text[] AS extensions FROM "
    "pg_catalog.pg_extension e);";
constexpr std::string_view kPgbouncerVersionSQL = "SHOW VERSION;";

// Bounds how long a connection is reused. It matters most for pgbouncer, where OpenPool pushes the
// idle ping out to 24 hours.
constexpr auto kConnLifetime = std::chrono::seconds(60);

double ToSeconds(sentrel::Duration d) { return std::chrono::duration<double>(d).count(); }

// Selects between the two DSN syntaxes. The match is case sensitive, and everything else is
// handled as key=value text.
bool IsURLForm(std::string_view dsn) {
  return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
}

// A URL split into its raw parts.
struct RawURL {
  // The parts keep their percent escapes, so ShadowPGURL can put them back together without
  // encoding again. The has_ flags tell an absent part from an empty one: "h?" keeps its question
  // mark, "h" gains none.
  std::string scheme;  // "postgres" or "postgresql"
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;  // host[:port], as written
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Each '%' needs two hex digits after it: "%41" passes, while "%4" and "%zz" fail. The index skips
// the digits it has checked.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Splits a URL-form connection string; nullopt when it does not parse
// (control characters, bad escapes, a port that is not a number).
std::optional<RawURL> SplitURL(std::string_view dsn) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and UTF-8
  // text would be refused as control characters.
  for (unsigned char c : dsn) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  RawURL u;
  auto sep = dsn.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  u.scheme = std::string(dsn.substr(0, sep));
  std::string_view rest = dsn.substr(sep + 3);
  // The cuts run from the outside in: fragment, query, path, then userinfo. A '?' after the '#'
  // thus stays in the fragment, and a '/' after the '?' stays in the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  // Searching from the right keeps a raw '@' within the password: "u:p@x@h:5432" splits into
  // userinfo "u:p@x" and host "h:5432".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  u.host = std::string(authority);
  if (!ValidEscapes(u.userinfo) || !ValidEscapes(u.host) || !ValidEscapes(u.path)) {
    return std::nullopt;
  }
  // The port of the last host (libpq allows a comma-separated host list).
  std::string_view last = u.host;
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  std::string_view after_bracket = last;
  // The colons of a bracketed IPv6 address are not port separators, so the port search starts
  // after the bracket: "[::1]:5432" leaves ":5432". Anything but a colon right after the bracket
  // is refused.
  if (!last.empty() && last.front() == '[') {
    auto close = last.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    after_bracket = last.substr(close + 1);
    if (!after_bracket.empty() && after_bracket.front() != ':') return std::nullopt;
  }
  // An empty port passes, since the loop then has nothing to test: "h:" is accepted, "h:54a" is
  // not.
  if (auto colon = after_bracket.rfind(':'); colon != std::string_view::npos) {
    for (char c : after_bracket.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return u;
}

// What is shown of a URL that does not parse: nothing but its scheme.
std::string FullyMasked(std::string_view dsn) {
  auto sep = dsn.find("://");
  return std::string(sep == std::string_view::npos ? dsn.substr(0, 0) : dsn.substr(0, sep)) +
         "://xxxxx";
}

std::string Join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

std::string ErrText(const std::exception_ptr& e) { return ErrorText(e); }

}  // namespace

// ---- connection strings --------------------------------------------------------------------

std::string ParseDatname(std::string_view dsn) {
  // Read with the parser ReplaceDatname's rewrite is checked against, so that
  // a name written into any form of DSN reads back as itself: a URL's path
  // or `dbname` parameter, key=value text's `dbname`.
  std::string database;
  // A DSN that cannot be parsed gives an empty name instead of an exception. NewServer can then
  // still build the server, and Name falls back to the masked DSN until a check fills in
  // database_.
  try {
    database = db::ParseConfig(dsn).database;
  } catch (const Error&) {
    return "";
  }
  // Only URL forms lose leading slashes, where "/db" becomes "db". In key=value text a slash is
  // part of the name and is kept.
  if (!IsURLForm(dsn)) return database;
  size_t i = 0;
  while (i < database.size() && database[i] == '/') ++i;
  return database.substr(i);
}

// An empty result means failure, already logged, so callers must test for it before using the
// string as a DSN.
std::string ReplaceDatname(std::string_view dsn, std::string_view datname) {
  try {
    return db::ReplaceDatabase(dsn, datname);
  } catch (const std::exception& e) {
    // A URL that could not be rewritten may not be parseable either, so just its scheme is logged.
    // Key=value text goes through MaskDSN.
    logWarnf("no server for database {}: cannot point connection string {} at it: {}", datname,
             IsURLForm(dsn) ? FullyMasked(dsn) : db::MaskDSN(dsn), e.what());
    return "";
  }
}

std::string ShadowPGURL(std::string_view dsn) {
  if (!IsURLForm(dsn)) return db::MaskDSN(dsn);
  auto u = SplitURL(dsn);
  if (!u) {
    logFatalf("Could not parse connection string {}", "invalid URL");
    return FullyMasked(dsn);
  }
  std::string out = u->scheme + "://";
  if (u->has_userinfo) {
    // The first colon ends the user name, so a password that contains colons is masked whole.
    // Userinfo without a colon holds just a user name and is kept.
    auto colon = u->userinfo.find(':');
    out += colon == std::string::npos ? u->userinfo : u->userinfo.substr(0, colon) + ":xxxxx";
    out += "@";
  }
  out += u->host + u->path;
  if (u->has_query) {
    // Parameters by key, the first value of each; passwords masked.
    std::map<std::string, std::string> params;
    for (const auto& item : SplitNonEmpty(u->query, '&')) {
      auto eq = item.find('=');
      std::string key = item.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      // emplace leaves an existing key alone, which is what makes the first value win. The map
      // also sorts the output by key, and a parameter without '=' is printed as "key=".
      params.emplace(key, value);
    }
    std::vector<std::string> parts;
    for (const auto& [key, value] : params) {
      // The key is decoded and lowercased for the test alone, so "PASSWORD" or "pass%77ord" is
      // masked too while the output keeps the spelling as written.
      std::string lower = AsciiLower(PercentDecode(key));
      bool secret = lower == "password" || lower == "sslpassword";
      parts.push_back(key + "=" + (secret ? "xxxxx" : value));
    }
    out += "?" + fmt::format("{}", fmt::join(parts, "&"));
  }
  if (u->has_fragment) out += "#" + u->fragment;
  return out;
}

// Finds the first major.minor.patch in free text and packs it as major * 10000 + minor * 100 +
// patch: "PgBouncer 1.12.0" gives 11200. Returns 0 when there is none, which CheckCompatible reads
// as an unknown version.
int ParseSemver(std::string_view text) {
  logDebugf("parse pgbouncer semver string {}", text);
  // Returns the index just past the run of digits that starts at i, or i itself when there is no
  // digit there. The callers use that equality to detect an empty number.
  auto digits = [&](size_t i) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    // Tries a match only at the start of a run of digits, so a rejected number is not tried again
    // from its middle.
    if (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') continue;
    size_t a = digits(i);
    if (a >= text.size() || text[a] != '.') continue;
    size_t b = digits(a + 1);
    if (b == a + 1 || b >= text.size() || text[b] != '.') continue;
    size_t c = digits(b + 1);
    if (c == b + 1) continue;
    auto num = [&](size_t from, size_t to) -> std::optional<int> {
      // Longer runs are refused before stoi sees them, so it cannot throw out_of_range. One such
      // part makes the whole result 0, without looking further along the text.
      if (to - from > 6) return std::nullopt;
      return std::stoi(std::string(text.substr(from, to - from)));
    };
    auto major = num(i, a), minor = num(a + 1, b), patch = num(b + 1, c);
    if (!major || !minor || !patch) return 0;
    return *major * 10000 + *minor * 100 + *patch;
  }
  return 0;
}

// Fills items from a PostgreSQL array in text or bytes form, or from a ready list: {a,"b,c"} gives
// a and b,c. Null and {} both give an empty list. Old items are dropped first, so after a throw
// the list is empty rather than stale.
void pgTextArray::Scan(const db::Value& value) {
  items.clear();
  if (value.is_null()) return;
  std::string text;
  if (auto* s = value.get_if<std::string>()) {
    text = *s;
  } else if (auto* b = value.get_if<db::Bytes>()) {
    text = b->data;
  } else if (auto* list = value.get_if<std::vector<std::string>>()) {
    items = *list;
    return;
  } else {
    // Indexed by the position of the held alternative, so the names must stay in the order of the
    // alternatives of db::Value.
    static constexpr const char* kNames[] = {"nil",      "bool",  "int64",     "float64",  "string",
                                             "[]string", "bytes", "json.Json", "time.Time"};
    throw Error(
        fmt::format("pgTextArray: unsupported source type {}", kNames[value.get().index()]));
  }
  // The size test comes first because front and back need a non-empty string, and because a single
  // brace must not count as both ends.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw Error(fmt::format("pgTextArray: malformed array literal {}", Quote(text)));
  }
  // Without this return the push after the loop would turn {} into a list with one empty string.
  if (text == "{}") return;
  std::string current;
  bool quoted = false;
  // Walks the text between the outer braces. Quotes are dropped and only switch the mode; a comma
  // separates elements just outside quotes, and a backslash escapes just inside them.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (!quoted) {
      if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        items.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next element
        // is built.
        current.clear();
      } else {
        current += c;
      }
    } else if (c == '\\') {
      // Takes the next character literally, so \" adds a quote without ending the quoted part. The
      // bound keeps the closing brace of the array from being taken as the escaped character.
      if (i + 2 < text.size()) {
        current += text[++i];
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = false;
    } else {
      current += c;
    }
  }
  // The last element has no comma after it, so it is stored here.
  items.push_back(std::move(current));
}

// ---- options -------------------------------------------------------------------------------

ServerOpt WithQueries(Queries queries) {
  // The option copies its captured value into the server instead of moving it, so the same option
  // can be applied to several servers.
  return [q = std::move(queries)](Server& s) { s.queries_ = q; };
}
ServerOpt WithConstLabel(prom::Labels labels) {
  return [l = std::move(labels)](Server& s) { s.labels_ = l; };
}
ServerOpt WithCachePolicy(bool disable_cache) {
  return [disable_cache](Server& s) { s.disable_cache_ = disable_cache; };
}
ServerOpt WithServerTags(std::vector<std::string> tags) {
  return [t = std::move(tags)](Server& s) { s.tags_ = t; };
}
ServerOpt WithServerConnectTimeout(int milliseconds) {
  return [milliseconds](Server& s) { s.connect_timeout_ms_ = milliseconds; };
}
ServerOpt WithServerClock(Clock* clock) {
  // The clock is borrowed, so it must outlive the server. Null selects the real clock.
  return [clock](Server& s) { s.clock_ = clock ? clock : &RealClock(); };
}
ServerOpt WithDescriptorSet(std::shared_ptr<DescriptorSet> set) {
  return [set = std::move(set)](Server& s) { s.descriptor_set_ = set; };
}

// ---- server --------------------------------------------------------------------------------

Server::Server(std::string dsn) : dsn_(std::move(dsn)), clock_(&RealClock()) {}

// pool_ is null if no check ever opened it, or if Close has already taken it.
Server::~Server() {
  if (pool_) pool_->Close();
}

std::shared_ptr<Server> Server::NewServer(std::string dsn, const std::vector<ServerOpt>& opts) {
  std::shared_ptr<Server> s(new Server(std::move(dsn)));
  // Options run in the given order, so a later one overrides an earlier one. They come before
  // server_init_ is read because WithServerClock may replace the clock.
  for (const auto& opt : opts) opt(*s);
  s->database_ = ParseDatname(s->dsn_);
  // The mode is decided once, from the name in the DSN, and selects the precheck, the query call
  // and the queries that may be installed. No connection is made here.
  if (s->database_ == "pgbouncer") {
    logInfof("datname pgbouncer detected, enabling pgbouncer mode");
    s->pgbouncer_mode_ = true;
  }
  s->server_init_ = s->clock_->Now();
  return s;
}

std::string Server::Name() const {
  // Reads database_ without the lock: it is written only by the check, on
  // the thread that holds the lock or before the server is shared.
  return database_.empty() ? ShadowPGURL(dsn_) : database_;
}

// Zero and negative settings both mean the default of 100 ms. The limit applies to each check
// statement, not to the check as a whole.
sentrel::Duration Server::GetConnectTimeout() const {
  if (connect_timeout_ms_ > 0) return std::chrono::milliseconds(connect_timeout_ms_);
  return std::chrono::milliseconds(100);
}

// Throws if dsn_ does not parse or the pool cannot be created; both prechecks turn that into a
// returned error.
void Server::OpenPool() {
  db::ConnConfig config = db::ParseConfig(dsn_);
  config.max_conns = 1;
  config.min_conns = 0;
  db::PoolOptions options;
  options.max_conn_lifetime = kConnLifetime;
  if (pgbouncer_mode_) {
    // A console answers no ping statement; its connection is replaced after
    // its lifetime instead.
    options.ping_idle_after = std::chrono::hours(24);
  }
  pool_ = std::shared_ptr<db::Pool>(db::Pool::Create(std::move(config), options));
}

db::Rows Server::RunQuery(const Context& ctx, const std::string& sql) {
  // Written with its namespace because inside this class plain Error names the accessor method.
  if (!pool_) throw sentrel::Error("server has no connection pool");
  if (pgbouncer_mode_) return pool_->QuerySimple(ctx, sql);
  return pool_->Query(ctx, sql);
}

std::exception_ptr Server::RunCheck(const Context& ctx) {
  return pgbouncer_mode_ ? PgbouncerPrecheck(ctx) : PostgresPrecheck(ctx);
}

// Unlike Collect this takes no lock_ although the check writes the server facts, so call it before
// the server is shared with other threads.
std::exception_ptr Server::Check(const Context& ctx) { return RunCheck(ctx); }

// Opens the pool if needed, then reads version and catalog facts with three bounded statements.
// Failures are returned, not thrown, with up_ set to false. A changed version, role or database
// name clears planned_, and Collect then rebuilds the plan.
std::exception_ptr Server::PostgresPrecheck(const Context& ctx) {
  if (!pool_) {
    try {
      OpenPool();
    } catch (...) {
      up_ = false;
      return std::current_exception();
    }
  }
  int64_t version = 0;
  try {
    // Each statement gets a fresh deadline, so with the default the three limits add up to 300 ms.
    auto deadline = WithTimeout(ctx, GetConnectTimeout());
    pool_->QueryRow(deadline, kVersionSQL).Scan(version);
  } catch (...) {
    up_ = false;
    return std::make_exception_ptr(Wrap("fail fetching server version"));
  }
  up_ = true;
  // Compared before version_ is overwritten, so that the log can show both values and the plan is
  // dropped only on a real change. The recovery and datname steps below follow the same order.
  if (version != version_) {
    logInfof("server [{}] version changed: from [{}] to [{}]", Name(), version_, version);
    planned_ = false;
  }
  version_ = static_cast<int>(version);
  // The application name belongs to a session, and the pool replaces its connection after
  // kConnLifetime, so it is set on each check rather than once.
  try {
    // Bounded like the other check statements, so that a server that stops
    // answering cannot hold up the scrape of every other database.
    auto deadline = WithTimeout(ctx, GetConnectTimeout());
    pool_->Exec(deadline, kApplicationNameSQL);
  } catch (...) {
    up_ = false;
    return std::make_exception_ptr(Wrap("fail settting application name"));
  }
  std::string datname, username;
  bool recovery = false;
  // array_agg over no rows yields NULL, so the three lists must be read as optional text.
  // pgTextArray turns a null into an empty list.
  std::optional<std::string> dbs_text, ns_text, ext_text;
  pgTextArray dbs, nss, exts;
  try {
    auto deadline = WithTimeout(ctx, GetConnectTimeout());
    pool_->QueryRow(deadline, kCatalogSQL)
        .Scan(datname, username, recovery, dbs_text, ns_text, ext_text);
    dbs.Scan(db::Value(dbs_text));
    nss.Scan(db::Value(ns_text));
    exts.Scan(db::Value(ext_text));
  } catch (...) {
    up_ = false;
    return std::make_exception_ptr(Wrap("fail fetching server version"));
  }
  if (recovery != recovery_) {
    logInfof("server [{}] recovery status changed: from [{}] to [{}]", Name(), recovery_, recovery);
    planned_ = false;
  }
  recovery_ = recovery;
  username_ = username;
  if (datname != database_) {
    logInfof("server [{}] datname changed: from [{}] to [{}]", Name(), database_, datname);
    planned_ = false;
  }
  database_ = datname;
  namespaces_ = std::set<std::string>(nss.items.begin(), nss.items.end());
  extensions_ = std::set<std::string>(exts.items.begin(), exts.items.end());

  // Held through the callback below. Under Collect lock_ is held as well, so the callback must not
  // call methods of this server that lock, such as Database or Close; Name takes no lock.
  std::lock_guard dblist(dblist_mu_);
  // Adds the server's own database to the known set before comparing, so it is not announced as
  // new on the first check.
  databases_.insert(datname);
  std::set<std::string> fresh(dbs.items.begin(), dbs.items.end());
  // True marks an added database, false a vanished one. With postgres and a known, and postgres
  // and b just read, the changes are a:false and b:true.
  DatabaseChanges changes;
  for (const auto& d : fresh) {
    if (!databases_.contains(d)) {
      logDebugf("server [{}] found new database {}", Name(), d);
      changes[d] = true;
    }
  }
  for (const auto& d : databases_) {
    if (!fresh.contains(d)) {
      logDebugf("server [{}] found vanished database {}", Name(), d);
      changes[d] = false;
    }
  }
  if (!changes.empty() && on_database_change_) {
    std::vector<std::string> shown;
    for (const auto& [d, added] : changes) shown.push_back(fmt::format("{}:{}", d, added));
    logDebugf("server [{}] auto discovery database list change : map[{}]", Name(),
              fmt::join(shown, " "));
    on_database_change_(changes);
  }
  // Replaced only after both comparisons. A check that failed earlier has returned before this
  // point, so an unreachable server does not make its databases look vanished.
  databases_ = std::move(fresh);
  return nullptr;
}

// Only a failure to open the pool counts as an error here. If the version cannot be read, a
// warning is logged, version_ keeps its value and the scrape goes on.
std::exception_ptr Server::PgbouncerPrecheck(const Context& ctx) {
  if (!pool_) {
    try {
      OpenPool();
    } catch (...) {
      up_ = false;
      return std::current_exception();
    }
  }
  std::string text;
  try {
    auto deadline = WithTimeout(ctx, GetConnectTimeout());
    db::Rows rows = pool_->QuerySimple(deadline, kPgbouncerVersionSQL);
    // An empty answer is thrown so that it ends in the same warning as a failed query.
    if (!rows.Next()) throw db::NoRowsError();
    auto values = rows.Values();
    if (values.empty()) throw db::NoRowsError();
    text = castString(values[0]);
    rows.Close();
  } catch (...) {
    logWarnf("server [{}] fail to get pgbouncer version", Name());
    return nullptr;
  }
  version_ = ParseSemver(text);
  if (version_ != 0) {
    logDebugf("server [{}] parse pgbouncer version from {} to {}", Name(), text, version_);
  } else {
    logWarnf("server [{}] fail to parse pgbouncer version from {}", Name(), text);
  }
  return nullptr;
}

// Takes no lock because PlanLocked gets here through Compatible while holding lock_ exclusively;
// locking again would deadlock. Other callers must make sure no check is running.
ServerFacts Server::Facts() const {
  ServerFacts f;
  f.name = Name();
  f.pgbouncer_mode = pgbouncer_mode_;
  f.version = version_;
  f.recovery = recovery_;
  f.forked = forked_;
  f.database = database_;
  f.username = username_;
  f.extensions = extensions_;
  f.namespaces = namespaces_;
  f.tags = tags_;
  return f;
}

Compatibility Server::Compatible(const Query& q) const { return CheckCompatible(q, Facts()); }

// Decides from the facts alone whether a query may run. The rules are tried in order, every tag
// must hold, and the first refusal supplies the reason.
Compatibility CheckCompatible(const Query& q, const ServerFacts& f) {
  auto no = [](std::string reason) { return Compatibility{false, std::move(reason)}; };
  if (q.skip) return no(fmt::format("query {} is marked skip", q.name));
  bool bouncer_query = q.HasTag("pgbouncer");
  // Both sides must agree: a pgbouncer console gets just the queries tagged pgbouncer, and a
  // PostgreSQL server gets none of them.
  if (bouncer_query != f.pgbouncer_mode) {
    if (f.pgbouncer_mode) {
      return no(
          fmt::format("pgbouncer server doese not match with normal postgres query {}", q.name));
    }
    return no(fmt::format("pgbouncer query {} does not match with normal postgres server", q.name));
  }
  // A server version of 0 is unknown and skips the range test. The minimum is inclusive and the
  // maximum exclusive: with 100000 and 130000, version 120005 fits and 130000 does not. A limit of
  // 0 means no limit.
  if (f.version != 0) {
    if (q.min_version != 0 && f.version < q.min_version) {
      return no(fmt::format("server version {} lower than query min version {}", f.version,
                            q.min_version));
    }
    if (q.max_version != 0 && f.version >= q.max_version) {
      return no(fmt::format("server version {} higher than query max version {}", f.version,
                            q.max_version));
    }
  }
  const std::string& name = f.name;
  auto has_tag = [&](std::string_view t) {
    return std::find(f.tags.begin(), f.tags.end(), t) != f.tags.end();
  };
  for (const auto& tag : q.tags) {
    // The substr offsets in this chain are the lengths of the prefixes, 10 for "extension:", and
    // must change with them.
    if (tag.starts_with("extension:")) {
      if (!f.extensions.contains(tag.substr(10))) {
        return no(fmt::format("server [{}] does not have extension {}", name, tag));
      }
    } else if (tag.starts_with("schema:")) {
      if (!f.namespaces.contains(tag.substr(7))) {
        return no(fmt::format("server [{}] does not have schema {}", name, tag));
      }
    } else if (tag.starts_with("dbname:")) {
      if (f.database != tag.substr(7)) {
        return no(fmt::format("server [{}] dbname does {} not match with query tag {}", name,
                              f.database, tag));
      }
    } else if (tag.starts_with("username:")) {
      if (f.username != tag.substr(9)) {
        return no(
            fmt::format("server [{}] username [{}] does not match {}", name, f.username, tag));
      }
    } else if (tag.starts_with("not:")) {
      std::string forbidden = tag.substr(4);
      if (has_tag(forbidden)) {
        return no(
            fmt::format("server [{}] has tag {} that query {} forbid", name, forbidden, q.name));
      }
    } else if (tag == "primary" || tag == "master" || tag == "leader") {
      if (f.recovery) {
        return no(
            fmt::format("primary-only query {} will not run on standby server {}", q.name, name));
      }
    } else if (tag == "standby" || tag == "replica" || tag == "slave") {
      if (!f.recovery) {
        return no(
            fmt::format("standby-only query {} will not run on primary server {}", q.name, name));
      }
    } else if (tag == "cluster") {
      if (f.forked) {
        return no(
            fmt::format("cluster level query {} will not run on forked server {}", q.name, name));
      }
    } else if (tag == "pgbouncer") {
      // Rule 2 has applied it.
    } else if (!has_tag(tag)) {
      return no(
          fmt::format("server [{}] does not have tag {} that query {} require", name, tag, q.name));
    }
  }
  return {};
}

bool Server::HasTag(std::string_view tag) const {
  return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

void Server::Plan(const std::optional<std::vector<QueryPtr>>& queries) {
  std::unique_lock lock(lock_);
  // No value means replan with the current queries, while an empty list removes them all. Queries
  // are keyed by name, so of two with the same name the later one stays.
  if (queries) {
    Queries replaced;
    for (const auto& q : *queries) replaced[q->name] = q;
    queries_ = std::move(replaced);
  }
  PlanLocked();
}

std::shared_ptr<const DescriptorMap> Server::Descriptors(const QueryPtr& query) const {
  // Descriptors are built with the constant labels, so the shared set can serve only a server
  // whose labels are equal. Otherwise this server builds its own.
  if (descriptor_set_ && descriptor_set_->labels() == labels_) return descriptor_set_->For(query);
  return MakeDescriptors(*query, labels_);
}

// The caller must hold lock_ exclusively. Sorts queries_ into installed and discarded, then
// replaces the whole collector list, which also restarts the per-query statistics.
void Server::PlanLocked() {
  std::vector<std::shared_ptr<Collector>> installed;
  std::vector<std::string> installed_names, discarded_names;
  for (const auto& [key, q] : queries_) {
    Compatibility c = Compatible(*q);
    if (c.ok) {
      // The collector keeps a plain pointer to this server, so whoever holds one obtained from
      // Collectors must keep the server alive too.
      auto collector = std::make_shared<Collector>(q, this);
      collector->makeDescMap();
      installed.push_back(std::move(collector));
      installed_names.push_back(q->branch);
    } else {
      discarded_names.push_back(q->branch);
      logDebugf("query [{}].{} discarded because of {}", q->name, key, c.reason);
    }
  }
  // Lower priority values run first. The stable sort leaves equal priorities in the order of
  // queries_, so the run order does not vary between plans.
  std::stable_sort(installed.begin(), installed.end(), [](const auto& a, const auto& b) {
    return a->query().priority < b->query().priority;
  });
  collectors_ = std::move(installed);
  // Must follow the assignment of collectors_, because the statistics are seeded from that list.
  ResetStatsLocked();
  planned_ = true;
  logInfof(
      "server [{}] planned with {} queries, {} installed, {} discarded, installed: {} , "
      "discarded: {}",
      Name(), queries_.size(), installed_names.size(), discarded_names.size(),
      Join(installed_names), Join(discarded_names));
}

void Server::ResetStats() {
  std::unique_lock lock(lock_);
  ResetStatsLocked();
}

// Emptying the maps first drops queries that are no longer installed. Each installed one then
// starts at zero, so it is visible before its first run. The server totals total_count_,
// error_count_ and total_time_ are left alone.
void Server::ResetStatsLocked() {
  query_cache_ttl_.clear();
  query_scrape_total_count_.clear();
  query_scrape_hit_count_.clear();
  query_scrape_error_count_.clear();
  query_scrape_predicate_skip_count_.clear();
  query_scrape_metric_count_.clear();
  query_scrape_duration_.clear();
  for (const auto& c : collectors_) {
    const std::string& n = c->query().name;
    query_cache_ttl_[n] = 0;
    query_scrape_total_count_[n] = 0;
    query_scrape_hit_count_[n] = 0;
    query_scrape_error_count_[n] = 0;
    query_scrape_metric_count_[n] = 0;
    query_scrape_duration_[n] = 0;
    // Queries without predicates get no entry, so a missing key means the skip count does not
    // apply.
    if (!c->query().predicate_queries.empty()) query_scrape_predicate_skip_count_[n] = 0;
  }
}

// Holds lock_ exclusively for the whole scrape, database calls included. The outcome is kept in
// err_ and up_ rather than returned.
void Server::Collect(const Context& ctx, const prom::MetricSink& out) {
  std::unique_lock lock(lock_);
  scrape_begin_ = clock_->Now();
  err_ = RunCheck(ctx);
  if (err_) {
    logDebugf("fail establishing connection to {}: {}", Name(), ErrText(err_));
  } else {
    // The check has just cleared planned_ if the server changed, so the queries are matched
    // against fresh facts before any of them runs.
    if (!planned_) PlanLocked();
    for (const auto& c : collectors_) {
      c->Collect(ctx, out);
      const Query& q = c->query();
      const std::string& n = q.name;
      // These four are recorded before the error test, so a failed run also counts in the total.
      query_cache_ttl_[n] = c->cacheTTL();
      query_scrape_total_count_[n] += 1;
      query_scrape_metric_count_[n] = static_cast<double>(c->ResultSize());
      query_scrape_duration_[n] = c->ScrapeDuration();
      if (auto e = c->Error()) {
        query_scrape_error_count_[n] += 1;
        // A fatal query fails the whole scrape: later collectors do not run and their statistics
        // keep the previous values. Other errors are counted and logged, and the server still ends
        // as up.
        if (q.fatal) {
          logErrorf("query [{}] error: {}", n, ErrText(e));
          err_ = e;
          break;
        }
        logWarnf("query [{}] error skipped: {}", n, ErrText(e));
      } else {
        if (c->CacheHit()) query_scrape_hit_count_[n] += 1;
        if (!q.predicate_queries.empty()) {
          if (c->PredicateSkip()) {
            query_scrape_predicate_skip_count_[n] += 1;
          } else {
            // A run that was not skipped restarts the count, so it shows skips in a row: skip,
            // skip, run gives 1, 2, 0. A failed run leaves it unchanged.
            query_scrape_predicate_skip_count_[n] = 0;
          }
        }
      }
    }
  }
  // Failed scrapes are timed and counted as well, so total_time_ over total_count_ is the mean
  // over both kinds.
  scrape_done_ = clock_->Now();
  total_time_ += ToSeconds(scrape_done_ - scrape_begin_);
  total_count_ += 1;
  if (err_) {
    up_ = false;
    error_count_ += 1;
    logErrorf("fail scraping server [{}]: {}", Name(), ErrText(err_));
  } else {
    up_ = true;
    logDebugf("server [{}] scraped in {}", Name(), ToSeconds(scrape_done_ - scrape_begin_));
  }
}

// Emits nothing until a plan has been made, since collectors_ is filled by PlanLocked.
void Server::Describe(const prom::DescSink& out) {
  std::shared_lock lock(lock_);
  for (const auto& c : collectors_) c->Describe(out);
}

double Server::Duration() const {
  std::shared_lock lock(lock_);
  return ToSeconds(scrape_done_ - scrape_begin_);
}

// Measures the age of this object since NewServer, not how long the database has been running. It
// needs no lock because server_init_ and clock_ are set during construction.
double Server::Uptime() const { return ToSeconds(clock_->Now() - server_init_); }

std::exception_ptr Server::Error() const {
  std::shared_lock lock(lock_);
  return err_;
}

bool Server::UP() const {
  std::shared_lock lock(lock_);
  return up_;
}
bool Server::Recovery() const {
  std::shared_lock lock(lock_);
  return recovery_;
}
int Server::Version() const {
  std::shared_lock lock(lock_);
  return version_;
}
std::string Server::Database() const {
  std::shared_lock lock(lock_);
  return database_;
}
std::string Server::Username() const {
  std::shared_lock lock(lock_);
  return username_;
}
bool Server::Planned() const {
  std::shared_lock lock(lock_);
  return planned_;
}
// Returns a copy of the list, which stays valid when a later plan replaces collectors_.
std::vector<std::shared_ptr<Collector>> Server::Collectors() const {
  std::shared_lock lock(lock_);
  return collectors_;
}

bool Server::HasPool() const {
  std::shared_lock lock(lock_);
  return pool_ != nullptr;
}

// Waits for a running scrape, since it needs lock_. A second call finds no pool and returns null,
// and a later check opens a new pool.
std::exception_ptr Server::Close() {
  std::shared_ptr<db::Pool> pool;
  {
    std::unique_lock lock(lock_);
    // Moving the pool out leaves pool_ null, and the slow part, closing it, then runs without the
    // lock.
    pool = std::move(pool_);
  }
  if (!pool) return nullptr;
  try {
    pool->Close();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Copies everything under a single lock, so the totals and the per-query maps belong to the same
// scrape.
ServerStats Server::Stats() const {
  std::shared_lock lock(lock_);
  ServerStats s;
  s.datname = database_;
  s.duration = ToSeconds(scrape_done_ - scrape_begin_);
  s.total_seconds = total_time_;
  s.total_count = total_count_;
  s.error_count = error_count_;
  s.cache_ttl = query_cache_ttl_;
  s.total = query_scrape_total_count_;
  s.hit = query_scrape_hit_count_;
  s.error = query_scrape_error_count_;
  s.predicate_skip = query_scrape_predicate_skip_count_;
  s.metric = query_scrape_metric_count_;
  s.duration_s = query_scrape_duration_;
  return s;
}

std::string Server::Explain() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> parts;
  for (const auto& c : collectors_) parts.push_back(c->query().Explain());
  return fmt::format("{}", fmt::join(parts, "\n"));
}

std::string Server::ExplainHTML() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> parts;
  for (const auto& c : collectors_) parts.push_back(c->query().HTML());
  return fmt::format("{}", fmt::join(parts, "</br></br>"));
}

std::string Server::Stat() const {
  std::shared_lock lock(lock_);
  std::string out = fmt::format("{:<24} {:<10} {:<10} {:<10} {:<10} {:<10} {:<6} {:<10}\n", "name",
                                "total", "hit", "error", "skip", "metric", "ttl/s", "duration/ms");
  // Reads a missing key as 0 without inserting it, which operator[] would do and a const method
  // cannot. Queries without predicates rely on this for their skip column.
  auto get = [](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  for (const auto& c : collectors_) {
    const std::string& n = c->query().name;
    // Counts are stored as doubles and printed as integers. The duration is kept in seconds and
    // shown in milliseconds: 0.0125 prints as 12.500000.
    out += fmt::format("{:<24} {:<10} {:<10} {:<10} {:<10} {:<10} {:<6} {:<10f}\n", n,
                       static_cast<int64_t>(get(query_scrape_total_count_, n)),
                       static_cast<int64_t>(get(query_scrape_hit_count_, n)),
                       static_cast<int64_t>(get(query_scrape_error_count_, n)),
                       static_cast<int64_t>(get(query_scrape_predicate_skip_count_, n)),
                       static_cast<int64_t>(get(query_scrape_metric_count_, n)),
                       static_cast<int64_t>(get(query_cache_ttl_, n)),
                       get(query_scrape_duration_, n) * 1000);
  }
  return out;
}

}  // namespace sentrel::metrics::sqlexporter
