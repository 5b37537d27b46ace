#include "db/dsn.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "base/text.h"

namespace sentrel::db {

namespace {

constexpr std::string_view kMask = "xxxxx";

// White space as libpq reads it (isspace in the C locale).
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The scheme of a URL-form DSN ("scheme://..."), lower-cased; nullopt for
// key=value text.
std::optional<std::string> URLScheme(std::string_view dsn) {
  if (dsn.empty() || !std::isalpha(static_cast<unsigned char>(dsn[0]))) return std::nullopt;
  size_t i = 1;
  while (i < dsn.size()) {
    char c = dsn[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (dsn.substr(i, 3) != "://") return std::nullopt;
  return AsciiLower(dsn.substr(0, i));
}

bool IsPostgresScheme(std::string_view scheme) {
  return scheme == "postgres" || scheme == "postgresql";
}

// libpq takes a URL only by these prefixes, spelt in lower case; any other
// spelling is key=value text to it.
bool HasLibpqURLPrefix(std::string_view dsn) {
  return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

bool IsSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

// One `key=value` setting of libpq's key=value text, with where its value
// stands in the text (quotes included).
struct KeyValue {
  std::string key;
  std::string value;
  size_t value_begin = 0;
  size_t value_end = 0;
};

// Splits key=value text by libpq's rules: settings separated by white space,
// white space allowed around "=", values either single-quoted (backslash
// escapes the next character) or running to the next white space (backslash
// escapes the next character; one that ends the text escapes nothing and is
// dropped). nullopt when the text does not follow them (a quoted value that
// is not closed, which a backslash before the end leaves open).
std::optional<std::vector<KeyValue>> SplitKeyValues(std::string_view s) {
  std::vector<KeyValue> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    KeyValue kv;
    size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    kv.key = std::string(s.substr(key_begin, i - key_begin));
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    kv.value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          kv.value += s[i + 1];
          i += 2;
          continue;
        }
        if (s[i] == '\'') {
          closed = true;
          ++i;
          break;
        }
        kv.value += s[i++];
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == '\\') {
          if (i + 1 < s.size()) kv.value += s[i + 1];
          i += 2;
          continue;
        }
        kv.value += s[i++];
      }
      i = std::min(i, s.size());
    }
    kv.value_end = i;
    out.push_back(std::move(kv));
  }
  return out;
}

std::string QuoteKeyValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A text with some ranges replaced by the mask; also returns the texts that
// were masked, so that messages quoting parts of them can be cleaned too.
struct Masked {
  std::string text;
  std::vector<std::string> secrets;
};

struct Range {
  size_t begin, end;
};

Masked ApplyMask(std::string_view s, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](Range a, Range b) { return a.begin < b.begin; });
  // Overlapping ranges merge: a range is masked whole or not at all.
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (r.end <= r.begin) continue;
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  Masked out;
  size_t pos = 0;
  for (const Range& r : merged) {
    out.text.append(s.substr(pos, r.begin - pos));
    out.text.append(kMask);
    out.secrets.emplace_back(s.substr(r.begin, r.end - r.begin));
    pos = r.end;
  }
  out.text.append(s.substr(pos));
  return out;
}

Masked MaskURL(std::string_view s) {
  std::vector<Range> ranges;
  size_t start = s.find("://") + 3;
  // The user information ends at the last "@" of the authority. A password
  // with an unescaped "?" or "/" makes the authority end too early: then take
  // the last "@" of the whole text, which over-masks rather than leaks.
  size_t authority_end = s.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = s.size();
  size_t at = s.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) at = s.rfind('@');
  if (at != std::string_view::npos && at >= start) {
    size_t colon = s.find(':', start);
    if (colon != std::string_view::npos && colon < at) ranges.push_back({colon + 1, at});
  }
  size_t query = s.find('?', start);
  if (query != std::string_view::npos) {
    size_t i = query + 1;
    while (i <= s.size()) {
      size_t amp = s.find('&', i);
      if (amp == std::string_view::npos) amp = s.size();
      std::string_view param = s.substr(i, amp - i);
      size_t eq = param.find('=');
      if (eq != std::string_view::npos &&
          IsSecretKey(AsciiLower(PercentDecode(param.substr(0, eq))))) {
        ranges.push_back({i + eq + 1, amp});
      }
      i = amp + 1;
    }
  }
  return ApplyMask(s, ranges);
}

Masked MaskKeyValues(std::string_view s) {
  std::vector<Range> ranges;
  if (auto kvs = SplitKeyValues(s)) {
    for (const KeyValue& kv : *kvs) {
      if (IsSecretKey(kv.key)) ranges.push_back({kv.value_begin, kv.value_end});
    }
    return ApplyMask(s, ranges);
  }
  // Not libpq's grammar: mask everything after the first "password=".
  for (size_t pos = s.find("password"); pos != std::string_view::npos;
       pos = s.find("password", pos + 1)) {
    size_t i = pos + 8;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsSpace(s[i])) ++i;
      ranges.push_back({i, s.size()});
      break;
    }
  }
  return ApplyMask(s, ranges);
}

Masked MaskWithSecrets(std::string_view dsn) {
  // A URL after white space is no URL to libpq, but its user information
  // still holds a password, which libpq's error message would quote.
  size_t start = 0;
  while (start < dsn.size() && IsSpace(dsn[start])) ++start;
  if (URLScheme(dsn.substr(start))) return MaskURL(dsn);
  return MaskKeyValues(dsn);
}

// Removes from a libpq message every part of a masked secret: the secrets
// themselves, and quoted tokens that are pieces of one (libpq quotes the
// token it could not parse, which may be half a password).
std::string CleanMessage(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 3) continue;
    for (size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + kMask.size())) {
      message.replace(pos, secret.size(), kMask);
    }
  }
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t open = message.find('"', i);
    if (open == std::string::npos) break;
    size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string token = message.substr(open + 1, close - open - 1);
    bool secret_part =
        !token.empty() && std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
          return s.find(token) != std::string::npos;
        });
    out.append(message, i, open + 1 - i);
    out.append(secret_part ? std::string(kMask) : token);
    out += '"';
    i = close + 1;
  }
  out.append(message, std::min(i, message.size()));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

struct PoolSettings {
  std::optional<std::string> min_conns, max_conns;
};

bool TakePoolSetting(std::string_view key, std::string value, PoolSettings& pool) {
  if (key == "pool_min_conns") {
    pool.min_conns = std::move(value);
    return true;
  }
  if (key == "pool_max_conns") {
    pool.max_conns = std::move(value);
    return true;
  }
  return false;
}

// The DSN without the pool settings, which libpq does not know.
std::string StripPoolSettings(std::string_view dsn, PoolSettings& pool) {
  if (URLScheme(dsn)) {
    size_t query = dsn.find('?');
    if (query == std::string_view::npos) return std::string(dsn);
    std::string out(dsn.substr(0, query));
    std::vector<std::string> kept;
    std::string_view rest = dsn.substr(query + 1);
    size_t i = 0;
    while (i <= rest.size()) {
      size_t amp = rest.find('&', i);
      if (amp == std::string_view::npos) amp = rest.size();
      std::string_view param = rest.substr(i, amp - i);
      size_t eq = param.find('=');
      std::string key = PercentDecode(param.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(param.substr(eq + 1));
      if (!TakePoolSetting(key, std::move(value), pool)) kept.emplace_back(param);
      i = amp + 1;
    }
    if (!kept.empty()) {
      out += '?';
      for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out += '&';
        out += kept[k];
      }
    }
    return out;
  }
  auto kvs = SplitKeyValues(dsn);
  if (!kvs) return std::string(dsn);  // libpq reports the syntax error
  // Only libpq's keywords are written back: an odd key written first could
  // turn the text into a URL ("  postgres://u:pw@h/db?a=b" is key=value
  // text to libpq, but not after its white space is dropped).
  bool keywords = std::all_of(kvs->begin(), kvs->end(), [](const KeyValue& kv) {
    return !kv.key.empty() && std::all_of(kv.key.begin(), kv.key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  });
  if (!keywords) return std::string(dsn);  // libpq reports the unknown keyword
  std::string out;
  for (KeyValue& kv : *kvs) {
    if (TakePoolSetting(kv.key, kv.value, pool)) continue;
    if (!out.empty()) out += ' ';
    out += kv.key + "=" + QuoteKeyValue(kv.value);
  }
  return out;
}

int32_t ParsePoolInt(std::string_view key, const std::string& value) {
  int32_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size()) {
    throw DsnParseError(fmt::format("cannot parse {}: {}", key, Quote(value)));
  }
  return n;
}

void ValidatePort(const std::string& port) {
  if (port.empty()) return;
  int n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || ptr != port.data() + port.size() || n < 1 || n > 65535) {
    throw DsnParseError(fmt::format("invalid port: {}", Quote(port)));
  }
}

// libpq's `options` text as the server splits it: arguments separated by
// white space, a backslash escaping the next character (one that ends the
// text escapes nothing and is dropped).
std::vector<std::string> SplitOptions(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_token = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size()) cur += s[++i];
      in_token = true;
    } else if (IsSpace(c)) {
      if (in_token) out.push_back(std::move(cur));
      cur.clear();
      in_token = false;
    } else {
      cur += c;
      in_token = true;
    }
  }
  if (in_token) out.push_back(std::move(cur));
  return out;
}

// The `-c name=value` settings of `options`; nullopt when it holds anything
// else, in which case it is kept as it is.
std::optional<std::map<std::string, std::string>> ParseRuntimeParams(std::string_view options) {
  std::map<std::string, std::string> out;
  std::vector<std::string> args = SplitOptions(options);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string setting;
    if (args[i] == "-c" && i + 1 < args.size()) {
      setting = args[++i];
    } else if (args[i].size() > 2 && args[i].starts_with("-c")) {
      setting = args[i].substr(2);
    } else if (args[i].size() > 2 && args[i].starts_with("--")) {
      setting = args[i].substr(2);
      size_t eq = setting.find('=');
      std::replace(setting.begin(), setting.begin() + (eq == std::string::npos ? 0 : eq), '-', '_');
    } else {
      return std::nullopt;
    }
    size_t eq = setting.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    out[setting.substr(0, eq)] = setting.substr(eq + 1);
  }
  return out;
}

std::string EscapeOption(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || IsSpace(c)) out += '\\';
    out += c;
  }
  return out;
}

// Percent-encoding for URL query values: unreserved characters and the
// separators that read better plain stay as they are.
std::string EscapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':' ||
        c == ',') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The URL with the database replaced, split where libpq splits it: the
// user information ends at the first "@" before any "/", each host of the
// list is a bracketed address or runs to ":", "/", "?" or ",", a port to
// "/", "?" or ",", and the path runs from the "/" after the hosts to the
// "?". libpq knows no fragment: a "#" belongs to the path or to a value.
std::string ReplaceURLDatabase(std::string_view s, std::string_view database) {
  const std::string name = EscapeUserInfo(database);
  size_t p = s.find("://") + 3;
  if (size_t at = s.find_first_of("@/", p); at != std::string_view::npos && s[at] == '@') {
    p = at + 1;
  }
  while (true) {
    if (p < s.size() && s[p] == '[') {
      p = s.find(']', p);
      if (p == std::string_view::npos) throw DsnParseError("unterminated IPv6 host address");
    }
    p = std::min(s.find_first_of("/?,", p), s.size());
    if (p < s.size() && s[p] == ',') {
      ++p;
      continue;
    }
    break;
  }
  std::string out(s.substr(0, p));
  out += "/" + name;
  size_t query = s.find('?', p);
  if (query == std::string_view::npos) return out;
  out += '?';
  std::string_view rest = s.substr(query + 1);
  for (size_t i = 0; i <= rest.size();) {
    size_t amp = std::min(rest.find('&', i), rest.size());
    std::string_view param = rest.substr(i, amp - i);
    size_t eq = param.find('=');
    if (i > 0) out += '&';
    if (eq != std::string_view::npos && PercentDecode(param.substr(0, eq)) == "dbname") {
      out.append(param.substr(0, eq + 1)).append(name);
    } else {
      out.append(param);
    }
    i = amp + 1;
  }
  return out;
}

std::string ReplaceKeyValueDatabase(std::string_view s, std::string_view database) {
  auto kvs = SplitKeyValues(s);
  if (!kvs) throw DsnParseError("the DSN does not follow the key=value syntax");
  const std::string quoted = QuoteKeyValue(database);
  std::string out;
  size_t pos = 0;
  for (const KeyValue& kv : *kvs) {
    if (kv.key != "dbname") continue;
    out.append(s.substr(pos, kv.value_begin - pos)).append(quoted);
    pos = kv.value_end;
  }
  if (pos == 0) {
    // In front, where no backslash of the text's last value can reach it.
    return "dbname=" + quoted + " " + std::string(s);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::map<std::string, std::string> LibpqDefaults() {
  std::map<std::string, std::string> out;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconndefaults(),
                                                                       &PQconninfoFree);
  if (!options) return out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  return out;
}

std::vector<std::string> SplitConninfoList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    out.emplace_back(
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string MaskDSN(std::string_view dsn) { return MaskWithSecrets(dsn).text; }

ConnConfig ConnConfig::WithDatabase(std::string database) const {
  ConnConfig copy = *this;
  copy.database = std::move(database);
  return copy;
}

ConnConfig ConnConfig::WithUser(std::string user) const {
  ConnConfig copy = *this;
  copy.user = std::move(user);
  return copy;
}

ConnConfig ConnConfig::WithApplicationName(std::string name) const {
  ConnConfig copy = *this;
  copy.application_name = std::move(name);
  return copy;
}

ConnConfig ConnConfig::ServerSettings() const {
  ConnConfig copy = *this;
  copy.database.clear();
  copy.application_name.clear();
  return copy;
}

std::vector<std::pair<std::string, std::string>> ConnConfig::Keywords() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) out.emplace_back(key, value);
  };
  std::vector<std::string> host_list, port_list;
  bool any_host = false, any_port = false;
  for (const HostPort& hp : hosts) {
    host_list.push_back(hp.host);
    port_list.push_back(hp.port);
    any_host = any_host || !hp.host.empty();
    any_port = any_port || !hp.port.empty();
  }
  if (any_host) out.emplace_back("host", JoinComma(host_list));
  if (any_port) out.emplace_back("port", JoinComma(port_list));
  add("user", user);
  add("password", password);
  add("dbname", database);
  add("sslmode", sslmode);
  add("sslrootcert", sslrootcert);
  add("sslcert", sslcert);
  add("sslkey", sslkey);
  add("sslcrl", sslcrl);
  add("sslcrldir", sslcrldir);
  add("sslpassword", sslpassword);
  add("application_name", application_name);
  std::string options;
  if (auto raw = other_params.find("options"); raw != other_params.end()) options = raw->second;
  for (const auto& [name, value] : runtime_params) {
    if (!options.empty()) options += ' ';
    options += "-c " + EscapeOption(name + "=" + value);
  }
  add("options", options);
  for (const auto& [key, value] : other_params) {
    if (key != "options") out.emplace_back(key, value);
  }
  return out;
}

ConnConfig ParseConfig(std::string_view dsn) {
  // libpq reads C strings: it would stop at a NUL byte where the masking and
  // the pool settings do not.
  if (dsn.find('\0') != std::string_view::npos) throw DsnParseError("the DSN holds a NUL byte");
  Masked masked = MaskWithSecrets(dsn);
  if (auto scheme = URLScheme(dsn)) {
    if (!IsPostgresScheme(*scheme)) {
      throw DsnParseError(fmt::format("unsupported URL scheme {}", Quote(*scheme)));
    }
    if (!HasLibpqURLPrefix(dsn)) {
      throw DsnParseError(
          fmt::format("URL scheme {} must be written in lower case (postgresql:// or postgres://)",
                      Quote(dsn.substr(0, dsn.find(':')))));
    }
  }
  PoolSettings pool;
  std::string text = StripPoolSettings(dsn, pool);

  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(text.c_str(), &err), &PQconninfoFree);
  if (!options) {
    std::string message = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    throw DsnParseError(CleanMessage(message, masked.secrets));
  }

  ConnConfig cfg;
  std::vector<std::string> host_list, port_list;
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    std::string value = o->val;
    if (key == "host") {
      host_list = SplitConninfoList(value);
    } else if (key == "port") {
      port_list = SplitConninfoList(value);
    } else if (key == "user") {
      cfg.user = value;
    } else if (key == "password") {
      cfg.password = value;
    } else if (key == "dbname") {
      cfg.database = value;
    } else if (key == "sslmode") {
      cfg.sslmode = value;
    } else if (key == "sslrootcert") {
      cfg.sslrootcert = value;
    } else if (key == "sslcert") {
      cfg.sslcert = value;
    } else if (key == "sslkey") {
      cfg.sslkey = value;
    } else if (key == "sslcrl") {
      cfg.sslcrl = value;
    } else if (key == "sslcrldir") {
      cfg.sslcrldir = value;
    } else if (key == "sslpassword") {
      cfg.sslpassword = value;
    } else if (key == "application_name") {
      cfg.application_name = value;
    } else if (key == "options") {
      if (auto params = ParseRuntimeParams(value)) {
        cfg.runtime_params = std::move(*params);
      } else {
        cfg.other_params["options"] = value;
      }
    } else {
      cfg.other_params[std::string(key)] = value;
    }
  }

  for (const std::string& port : port_list) ValidatePort(port);
  if (port_list.size() > 1 && port_list.size() != std::max<size_t>(host_list.size(), 1)) {
    throw DsnParseError(fmt::format("could not match {} port numbers to {} hosts", port_list.size(),
                                    host_list.size()));
  }
  size_t n = std::max(host_list.size(), port_list.size());
  for (size_t i = 0; i < n; ++i) {
    HostPort hp;
    if (i < host_list.size()) hp.host = host_list[i];
    if (port_list.size() == 1) {
      hp.port = port_list[0];
    } else if (i < port_list.size()) {
      hp.port = port_list[i];
    }
    cfg.hosts.push_back(std::move(hp));
  }

  if (pool.min_conns) cfg.min_conns = ParsePoolInt("pool_min_conns", *pool.min_conns);
  if (pool.max_conns) cfg.max_conns = ParsePoolInt("pool_max_conns", *pool.max_conns);
  return cfg;
}

std::string ReplaceDatabase(std::string_view dsn, std::string_view database) {
  if (database.find('\0') != std::string_view::npos) {
    throw DsnParseError("the database name holds a NUL byte");
  }
  const ConnConfig want = ParseConfig(dsn).WithDatabase(std::string(database));
  std::string out =
      URLScheme(dsn) ? ReplaceURLDatabase(dsn, database) : ReplaceKeyValueDatabase(dsn, database);
  // Read back through libpq: the rewrite holds when nothing but the database
  // differs, whatever the text held.
  bool same = false;
  try {
    same = ParseConfig(out) == want;
  } catch (const DsnParseError&) {
  }
  if (!same) throw DsnParseError("the DSN cannot be pointed at another database");
  return out;
}

std::string_view DatabaseTypeName(DatabaseType type) {
  switch (type) {
    case DatabaseType::kPostgreSQL:
      return "postgresql";
    case DatabaseType::kOracle:
      return "oracle";
  }
  return "";
}

DatabaseType SchemeFromDSN(std::string_view dsn) {
  if (auto scheme = URLScheme(dsn)) {
    if (*scheme == "oracle") return DatabaseType::kOracle;
    if (!IsPostgresScheme(*scheme)) {
      throw SchemeError("unknown", fmt::format("unknown scheme: {}", *scheme));
    }
  }
  try {
    ParseConfig(dsn);
  } catch (const std::exception& e) {
    throw SchemeError("invalid", fmt::format("invalid dsn: {}", e.what()));
  }
  return DatabaseType::kPostgreSQL;
}

std::string URLFromConfig(const ConnConfig& config) {
  std::string url = "postgresql://";
  if (!config.user.empty() || !config.password.empty()) {
    url += EscapeUserInfo(config.user);
    if (!config.password.empty()) url += ":" + EscapeUserInfo(config.password);
    url += "@";
  }
  bool socket = std::any_of(config.hosts.begin(), config.hosts.end(),
                            [](const HostPort& hp) { return hp.host.starts_with("/"); });
  std::vector<std::pair<std::string, std::string>> query;
  if (socket) {
    std::vector<std::string> host_list, port_list;
    bool any_port = false;
    for (const HostPort& hp : config.hosts) {
      host_list.push_back(hp.host);
      port_list.push_back(hp.port);
      any_port = any_port || !hp.port.empty();
    }
    query.emplace_back("host", JoinComma(host_list));
    if (any_port) query.emplace_back("port", JoinComma(port_list));
  } else {
    for (size_t i = 0; i < config.hosts.size(); ++i) {
      const HostPort& hp = config.hosts[i];
      if (i > 0) url += ",";
      url += EscapeURLHost(hp.host);
      if (!hp.port.empty()) url += ":" + hp.port;
    }
  }
  url += "/" + EscapeUserInfo(config.database);
  query.emplace_back("sslmode", config.sslmode.empty() ? "prefer" : config.sslmode);
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) query.emplace_back(key, value);
  };
  add("sslrootcert", config.sslrootcert);
  add("sslcert", config.sslcert);
  add("sslkey", config.sslkey);
  add("sslcrl", config.sslcrl);
  add("sslcrldir", config.sslcrldir);
  add("sslpassword", config.sslpassword);
  for (size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += query[i].first + "=" + EscapeQueryValue(query[i].second);
  }
  return url;
}

}  // namespace sentrel::db
