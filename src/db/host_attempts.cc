/*
 * Turns a connection configuration into an ordered list of single-server targets and starts one
 * libpq connection per target. The constructor plans the list, including name resolution;
 * StartNext then walks it once per entry of passes_, with next_ and pass_ as the cursor. The
 * caller drives the returned connection, reports its loss through Failed or TimedOut, and calls
 * StartNext again until it gets null. The messages collected on the way become one ConnError in
 * Failure or GaveUp. Describe reads the current target, so a loss has to be reported before the
 * next StartNext moves on.
 */
#include "db/host_attempts.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <utility>

#include "db/errors.h"
#include "db/pg_conn.h"

namespace sentrel::db::internal {

namespace {

// The keywords a plan sets for each attempt itself.
bool PlannedKeyword(std::string_view key) {
  // StartNext drops these from the configuration's keywords and adds its own values, so a whole
  // host list does not reach libpq beside the attempt's single host.
  return key == "host" || key == "hostaddr" || key == "port" || key == "target_session_attrs";
}

// An empty host gives false; the callers test for that case themselves.
bool IsSocketHost(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

bool IsNumericAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Every address of `name` in the resolver's order, as libpq asks for them
// (any family, stream sockets); nullopt with `error` set when it fails.
std::optional<std::vector<std::string>> Resolve(const std::string& name, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once per type, which would repeat
  // attempts.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    error = fmt::format("could not translate host name \"{}\" to address: {}", name,
                        ::gai_strerror(rc));
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST];
    // The numeric form keeps the scope of a link-local IPv6 address; an address that cannot be
    // formatted is skipped.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(text);
    }
  }
  if (out.empty()) {
    error = fmt::format("could not translate host name \"{}\" to address: no address", name);
    return std::nullopt;
  }
  return out;
}

// Absent and empty look the same here, so the constructor checks for the key separately.
std::string Param(const ConnConfig& config, const std::string& key) {
  auto it = config.other_params.find(key);
  return it != config.other_params.end() ? it->second : std::string();
}

}  // namespace

std::vector<HostTarget> PlanHostTargets(const ConnConfig& config) {
  std::vector<std::string> hosts, ports;
  bool any_host = false, any_port = false;
  for (const HostPort& hp : config.hosts) {
    hosts.push_back(hp.host);
    ports.push_back(hp.port);
    any_host = any_host || !hp.host.empty();
    any_port = any_port || !hp.port.empty();
  }
  // A list of nothing but empty hosts counts as no list. A partly empty one keeps its entries,
  // because ports and addresses are matched by position.
  if (!any_host) hosts.clear();
  if (!any_port) ports.clear();
  std::vector<std::string> addrs = SplitConninfoList(Param(config, "hostaddr"));
  if (hosts.empty() && addrs.empty()) {
    // libpq's defaults for what the configuration leaves unset (PGHOST,
    // PGHOSTADDR, PGPORT), so that the plan walks the list libpq would.
    std::map<std::string, std::string> defaults = LibpqDefaults();
    hosts = SplitConninfoList(defaults["host"]);
    addrs = SplitConninfoList(defaults["hostaddr"]);
    if (ports.empty()) ports = SplitConninfoList(defaults["port"]);
  }
  // Entry i of one list describes the same server as entry i of the other, so the lengths must
  // agree.
  if (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) {
    throw ConnError(
        fmt::format("failed to connect: could not match {} host names to {} hostaddr "
                    "values",
                    hosts.size(), addrs.size()));
  }
  // At least one target, so that an empty configuration still makes one attempt with libpq's
  // defaults.
  const size_t n = std::max<size_t>({hosts.size(), addrs.size(), 1});
  // A single port serves all hosts; otherwise three hosts need three ports, and two ports throw.
  if (ports.size() > 1 && ports.size() != n) {
    throw ConnError(fmt::format("failed to connect: could not match {} port numbers to {} hosts",
                                ports.size(), n));
  }

  // Addresses and error text by name, so "db" listed with two ports is looked up once.
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> resolved;
  std::vector<HostTarget> out;
  for (size_t i = 0; i < n; ++i) {
    HostTarget t;
    if (i < hosts.size()) t.host = hosts[i];
    if (i < addrs.size()) t.hostaddr = addrs[i];
    if (ports.size() == 1) {
      t.port = ports[0];
    } else if (i < ports.size()) {
      t.port = ports[i];
    }
    if (!t.hostaddr.empty() || t.host.empty() || IsSocketHost(t.host) || IsNumericAddress(t.host)) {
      out.push_back(std::move(t));
      continue;
    }
    auto [it, fresh] = resolved.try_emplace(t.host);
    if (fresh) {
      if (auto found = Resolve(t.host, it->second.second)) it->second.first = std::move(*found);
    }
    const auto& [addresses, error] = it->second;
    if (addresses.empty()) {
      // An unresolved name keeps its place in the plan, and its error is reported in turn.
      t.error = error;
      out.push_back(std::move(t));
      continue;
    }
    for (const std::string& address : addresses) {
      HostTarget one = t;
      one.hostaddr = address;
      out.push_back(std::move(one));
    }
  }
  return out;
}

HostAttempts::HostAttempts(const ConnConfig& config)
    : config_(config), targets_(PlanHostTargets(config)), timeout_(ConnectTimeout(config)) {
  std::string attrs = Param(config, "target_session_attrs");
  // The default has to be known here, since prefer-standby decides the number of passes.
  if (attrs.empty() && !config.other_params.contains("target_session_attrs")) {
    attrs = LibpqDefaults()["target_session_attrs"];
  }
  // libpq's rule: a standby if there is one, else any server, each pass
  // over the whole list.
  if (attrs == "prefer-standby") {
    passes_ = {"standby", "any"};
  } else {
    passes_ = {attrs};
  }
}

PGconn* HostAttempts::StartNext() {
  // Clears the previous attempt's bound, so none is left when the walk ends.
  deadline_.reset();
  while (true) {
    if (next_ >= targets_.size()) {
      // The cursor stays at the end, so further calls return null again.
      if (pass_ + 1 >= passes_.size()) {
        current_ = nullptr;
        return nullptr;
      }
      ++pass_;
      next_ = 0;
    }
    current_ = &targets_[next_++];
    if (!current_->error.empty()) {
      Note(current_->error);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> keywords;
    for (auto& kv : config_.Keywords()) {
      if (!PlannedKeyword(kv.first)) keywords.push_back(std::move(kv));
    }
    auto add = [&](const char* key, const std::string& value) {
      if (!value.empty()) keywords.emplace_back(key, value);
    };
    add("host", current_->host);
    add("hostaddr", current_->hostaddr);
    add("port", current_->port);
    add("target_session_attrs", passes_[pass_]);
    // These point into `keywords`, so they are built after the last add; growing that vector could
    // move its strings.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : keywords) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname=0: a database name is a name, never connection settings.
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn == nullptr) throw ConnError("failed to connect: out of memory");
    const char* host = PQhost(conn);
    // Copied now, so that Describe still works after the caller has closed the connection.
    current_host_ = host != nullptr && *host != '\0' ? host : current_->host;
    const char* port = PQport(conn);
    current_port_ = port != nullptr && *port != '\0' ? port : current_->port;
    if (current_port_.empty()) current_port_ = "5432";
    // The clock restarts for each attempt, giving the next server the full timeout.
    if (timeout_) deadline_ = SteadyClock::now() + *timeout_;
    return conn;
  }
}

void HostAttempts::Note(std::string message) {
  if (message.empty()) message = Describe() + ": unknown error";
  messages_.push_back(std::move(message));
}

void HostAttempts::Failed(const PGconn* conn) { Note(LibpqMessage(conn)); }

void HostAttempts::TimedOut() { Note(Describe() + ": timeout expired"); }

std::string HostAttempts::Describe() const {
  // Null before the first StartNext and after the last target.
  if (current_ == nullptr) return "connection to server failed";
  const HostTarget& t = *current_;
  if (t.hostaddr.empty() && (t.host.empty() || IsSocketHost(t.host))) {
    const std::string& dir = t.host.empty() ? current_host_ : t.host;
    return fmt::format("connection to server on socket \"{}/.s.PGSQL.{}\" failed", dir,
                       current_port_);
  }
  const std::string& shown = t.host.empty() ? t.hostaddr : t.host;
  if (!t.hostaddr.empty() && t.hostaddr != shown) {
    return fmt::format("connection to server at \"{}\" ({}), port {} failed", shown, t.hostaddr,
                       current_port_);
  }
  return fmt::format("connection to server at \"{}\", port {} failed", shown, current_port_);
}

std::string HostAttempts::Text() const {
  std::string out = "failed to connect: ";
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) out += '\n';
    out += messages_[i];
  }
  return out;
}

std::exception_ptr HostAttempts::Failure() const {
  if (messages_.empty()) return std::make_exception_ptr(ConnError("failed to connect"));
  return std::make_exception_ptr(ConnError(Text()));
}

std::exception_ptr HostAttempts::GaveUp(std::exception_ptr cause) const {
  std::string text = Text();
  if (!messages_.empty()) text += '\n';
  text += Describe();
  if (cause) return std::make_exception_ptr(ConnError(text, cause));
  return std::make_exception_ptr(ConnError(text + ": timeout expired"));
}

}  // namespace sentrel::db::internal
