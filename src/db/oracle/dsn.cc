#include "db/oracle/dsn.h"

#include <fmt/format.h>

#include <charconv>

#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"

namespace sentrel::db::oracle {
namespace {

[[noreturn]] void Invalid(std::string_view dsn, std::string_view problem) {
  throw Error(fmt::format("invalid DSN: {}: {}", Quote(db::MaskDSN(dsn)), problem));
}

OracleServer ParseServer(std::string_view dsn, std::string_view text) {
  OracleServer server;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) Invalid(dsn, "unclosed [ in host");
    server.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') Invalid(dsn, "unexpected text after ]");
      port = rest.substr(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    server.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (server.host.empty()) Invalid(dsn, "empty host");
  for (char c : server.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '(' || c == ')' || c == '=' || c == '"' || c == '\'') {
      Invalid(dsn, "invalid character in host");
    }
  }
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      Invalid(dsn, fmt::format("invalid port {}", Quote(port)));
    }
    server.port = value;
  }
  return server;
}

}  // namespace

OracleDSN ParseOracleDSN(std::string_view dsn) {
  constexpr std::string_view kScheme = "oracle://";
  if (dsn.size() < kScheme.size() || !AsciiEqualFold(dsn.substr(0, kScheme.size()), kScheme)) {
    Invalid(dsn, "not an oracle:// URL");
  }
  OracleDSN out;
  std::string_view rest = dsn.substr(kScheme.size());
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The user information ends at the last "@" before the path.
  const size_t slash_guess =
      rest.find('/', rest.rfind('@') == std::string_view::npos ? 0 : rest.rfind('@'));
  std::string_view authority = rest.substr(0, slash_guess);
  std::string_view path = slash_guess == std::string_view::npos ? "" : rest.substr(slash_guess);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
  }
  if (!authority.empty()) {
    size_t start = 0;
    while (start <= authority.size()) {
      const size_t comma = authority.find(',', start);
      const std::string_view part = authority.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (!part.empty()) out.servers.push_back(ParseServer(dsn, part));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (out.servers.empty()) Invalid(dsn, "missing database info");
  if (!path.empty()) out.service = PercentDecode(path.substr(1));
  for (const std::string& pair : SplitNonEmpty(query, '&')) {
    const size_t eq = pair.find('=');
    std::string key = AsciiLower(PercentDecode(std::string_view(pair).substr(0, eq)));
    std::string value = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    if (key == "sid") {
      out.sid = std::move(value);
    } else if (key == "ssl") {
      out.ssl = AsciiEqualFold(value, "true") || value == "1";
    } else {
      out.options[std::move(key)] = std::move(value);
    }
  }
  return out;
}

DatabaseInfo ParseConfigDatabaseInfo(std::string_view dsn) {
  OracleDSN parsed = ParseOracleDSN(dsn);
  const OracleServer& first = parsed.servers.front();
  const bool v6 = first.host.find(':') != std::string::npos;
  return DatabaseInfo{
      .user = std::move(parsed.user),
      .password = std::move(parsed.password),
      .address = (v6 ? "[" + first.host + "]" : first.host) + ":" + std::to_string(first.port),
      .service = std::move(parsed.service),
  };
}

std::string ConnectIdentifier(const OracleDSN& dsn) {
  const OracleServer& first = dsn.servers.front();
  const bool v6 = first.host.find(':') != std::string::npos;
  if (!dsn.ssl && (dsn.sid.empty() || !dsn.service.empty())) {
    return (v6 ? "[" + first.host + "]" : first.host) + ":" + std::to_string(first.port) + "/" +
           dsn.service;
  }
  const std::string data = dsn.service.empty() ? "SID=" + dsn.sid : "SERVICE_NAME=" + dsn.service;
  return fmt::format("(DESCRIPTION=(ADDRESS=(PROTOCOL={})(HOST={})(PORT={}))(CONNECT_DATA=({})))",
                     dsn.ssl ? "TCPS" : "TCP", first.host, first.port, data);
}

}  // namespace sentrel::db::oracle
