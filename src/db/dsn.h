// DSN handling: parsing into a structural configuration, masking for error
// texts and logs, classification by scheme, and the URL form.
//
// A DSN is either a URL ("postgres://user:pw@host:5432/db?sslmode=require")
// or libpq key=value text ("host=h dbname=db"). `ParseConfig` parses both
// with libpq's own parser, so the agent accepts exactly what libpq accepts,
// plus the pool settings `pool_min_conns` and `pool_max_conns`, which are
// removed before libpq sees the text.
//
// A `ConnConfig` is plain data. Callers change the database, user or
// application name by setting its members; the configuration is handed to
// libpq as keyword/value arrays with `expand_dbname=0`, so a name taken from
// outside (a database listed by the server, a role) is only ever a name and
// can never carry further connection settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sentrel::db {

// The DSN with every password replaced by "xxxxx": the password of a URL's
// user information, `password` and `sslpassword` key=value settings and URL
// query parameters. Text that does not parse is masked from the first
// `password=` on. Use it for every DSN that goes into an error text or a log.
std::string MaskDSN(std::string_view dsn);

struct HostPort {
  std::string host;  // name, address, or a socket directory starting with "/"
  std::string port;  // empty: libpq's default
  bool operator==(const HostPort&) const = default;
};

struct ConnConfig {
  // Tried in order; empty: libpq's default (PGHOST or the socket directory).
  std::vector<HostPort> hosts;
  std::string user;
  std::string password;
  std::string database;
  // TLS: sslmode empty means libpq's default ("prefer").
  std::string sslmode;
  std::string sslrootcert;
  std::string sslcert;
  std::string sslkey;
  std::string sslcrl;
  std::string sslcrldir;
  std::string sslpassword;
  std::string application_name;
  // Server settings sent at connection start ("-c name=value" of `options`).
  std::map<std::string, std::string> runtime_params;
  // Every further libpq keyword that was set (connect_timeout,
  // target_session_attrs, ...), passed through unchanged.
  std::map<std::string, std::string> other_params;
  // Pool bounds, from `pool_min_conns` and `pool_max_conns`.
  int32_t min_conns = 0;
  int32_t max_conns = 4;

  bool operator==(const ConnConfig&) const = default;

  // Copies with one setting changed.
  ConnConfig WithDatabase(std::string database) const;
  ConnConfig WithUser(std::string user) const;
  ConnConfig WithApplicationName(std::string name) const;
  // The settings that name one server: this configuration less the database
  // and the application name. Hosts, login, TLS and parameters stay, so that
  // connections with other privileges never count as the same server.
  ConnConfig ServerSettings() const;

  // The libpq keyword/value pairs of this configuration, for
  // PQconnectStartParams with expand_dbname=0.
  std::vector<std::pair<std::string, std::string>> Keywords() const;
};

// The DSN could not be parsed; the text never holds the password.
class DsnParseError : public Error {
 public:
  using Error::Error;
};

// Parses a DSN; throws DsnParseError, also for a NUL byte (libpq reads C
// strings) and for a PostgreSQL URL whose scheme is not in lower case (libpq
// would not read it as a URL). An empty text is valid (every setting at
// libpq's default).
ConnConfig ParseConfig(std::string_view dsn);

// libpq's defaults, by keyword, of every setting it has one for: its
// environment variables (PGHOST, PGDATABASE, ...), the service file that
// PGSERVICE names, and the user the process runs as. Reads them anew at each
// call; loads libpq.
std::map<std::string, std::string> LibpqDefaults();

// A libpq list setting ("h1,h2", "5432,5433") as its items, empty ones
// kept in their places; no item for an empty text.
std::vector<std::string> SplitConninfoList(std::string_view list);

// The DSN with its database replaced by `database` and nothing else changed,
// in the form it is written, so that a database found on a server is reached
// with the entry's own settings. A URL gets the name as its path,
// percent-encoded as one segment, and as the value of any `dbname` query
// parameter (which libpq reads over the path); key=value text gets it, quoted
// as libpq reads quoted values, as the value of every `dbname` setting, or as
// a first setting when it has none. Whatever the name holds, it stays the
// database: it can never add a setting. Throws DsnParseError, whose text
// never holds the password, for a DSN that does not parse and for a rewrite
// that would not read back as the same settings with the other database.
std::string ReplaceDatabase(std::string_view dsn, std::string_view database);

enum class DatabaseType { kPostgreSQL, kOracle };

// "postgresql" or "oracle".
std::string_view DatabaseTypeName(DatabaseType type);

// SchemeFromDSN's failure: kind() is "unknown" (a URL scheme that is neither
// PostgreSQL's nor Oracle's; text "unknown scheme: <scheme>") or "invalid" (a
// PostgreSQL DSN that does not parse; text "invalid dsn: <cause>").
class SchemeError : public Error {
 public:
  SchemeError(std::string kind, const std::string& text) : Error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Classifies a DSN: an "oracle" URL (in any case) is Oracle; a "postgres://"
// or "postgresql://" URL, or key=value text, is PostgreSQL when it parses
// (so "POSTGRES://..." is invalid). Throws SchemeError.
DatabaseType SchemeFromDSN(std::string_view dsn);

// The URL form of a configuration: user and password (when set) as user
// information, hosts and ports as authority (IPv6 in brackets) or, for socket
// directories, as `host`/`port` query parameters, the database as path, and
// the TLS settings as they are configured (`sslmode` defaults to libpq's
// "prefer" when unset). Runtime parameters and other settings are left out.
std::string URLFromConfig(const ConnConfig& config);

}  // namespace sentrel::db
