// Oracle DSNs as the configuration holds them, and the connect texts made
// from them:
//
//   oracle://user:password@host[:port][,host2[:port2]...]/service[?sid=SID&ssl=true]
//
// User, password, service and SID are percent-decoded; the port defaults to
// 1521; an IPv6 address is written in brackets. Errors never show the
// password: every DSN in an error text is masked with db::MaskDSN.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::db::oracle {

struct OracleServer {
  std::string host;
  int port = 1521;
};

struct OracleDSN {
  std::string user;
  std::string password;
  std::vector<OracleServer> servers;  // never empty once parsed
  std::string service;
  std::string sid;                             // `sid` query parameter
  bool ssl = false;                            // `ssl=true`: TCPS
  std::map<std::string, std::string> options;  // other query parameters
};

// Throws sentrel::Error: "invalid DSN: <masked>: <problem>", and for a DSN
// without any server "invalid DSN: <masked>: missing database info".
OracleDSN ParseOracleDSN(std::string_view dsn);

// What ParseConfigDatabaseInfo reports of a DSN.
struct DatabaseInfo {
  std::string user;
  std::string password;
  std::string address;  // "host:port" of the first server
  std::string service;
};
DatabaseInfo ParseConfigDatabaseInfo(std::string_view dsn);

// The first server's address as a SQL*Plus connect identifier: the easy
// connect form "host:port/service", or, for a SID or TCPS, a connect
// descriptor "(DESCRIPTION=(ADDRESS=...)(CONNECT_DATA=...))".
std::string ConnectIdentifier(const OracleDSN& dsn);

}  // namespace sentrel::db::oracle
