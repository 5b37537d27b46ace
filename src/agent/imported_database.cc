#include "agent/imported_database.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"

namespace sentrel::agent {

void ThrowLineError(int line, const std::string& problem) {
  throw Error(fmt::format("line {}: {}", line, problem));
}

void CheckImportedPort(int line, const std::string& port) {
  if (port.empty()) return;
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    ThrowLineError(line, "invalid port (want 1 to 65535)");
  }
}

std::string ImportedHost(int line, std::string_view host) {
  bool odd = std::any_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == ',' || c == ' ' || u < 0x20 || u == 0x7f;
  });
  if (odd) {
    ThrowLineError(line,
                   "invalid host: a comma (a list of hosts), white space or a control "
                   "character");
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.find(':') != std::string_view::npos) {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string ImportedDSN(const ImportedDatabase& db) {
  if (db.type == ImportedDatabase::kPostgreSQL) {
    db::ConnConfig cfg;
    cfg.hosts = {db::HostPort{db.host, db.port}};
    cfg.user = db.user;
    cfg.password = db.password.value_or("");
    cfg.database = db.database;
    cfg.sslmode = db.sslmode;
    return db::URLFromConfig(cfg);
  }
  std::string dsn = "oracle://";
  if (!db.user.empty() || db.password) {
    dsn += EscapeUserInfo(db.user);
    if (db.password) dsn += ":" + EscapeUserInfo(*db.password);
    dsn += "@";
  }
  dsn += EscapeURLHost(db.host);
  if (!db.port.empty()) dsn += ":" + db.port;
  dsn += "/" + EscapeUserInfo(db.database);
  std::vector<std::string> query;
  if (!db.sid.empty()) query.push_back("sid=" + EscapeUserInfo(db.sid));
  if (db.tls) query.push_back("ssl=true");
  for (size_t i = 0; i < query.size(); ++i) dsn += (i == 0 ? "?" : "&") + query[i];
  return dsn;
}

}  // namespace sentrel::agent
