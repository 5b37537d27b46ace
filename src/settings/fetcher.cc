/*
 * Reads a PostgreSQL server's settings and its pg_hba rules into one payload. Init rewrites the
 * DSN so that the connection carries the fetcher's application name, then opens the pool; Settings
 * needs that pool and throws without it. The query helpers turn rows into protobuf messages, and
 * MaskSecrets goes over the finished payload before it is returned. The DSN helpers follow libpq's
 * own reading rules, because a text split differently here could change what the connection means.
 */
#include "settings/fetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "db/connect.h"
#include "db/dsn.h"
#include "log/log.h"
#include "proto/enum_names.h"
#include "sentr/model/pg_instance.pb.h"

namespace sentrel::settings {

namespace {

constexpr std::string_view kMask = "xxxxx";

constexpr std::string_view kGUCsQuery = R"(
SELECT
  s.name AS name,
  s.setting AS current_value,
  s.boot_val AS boot_value
FROM pg_settings s)";

// PostgreSQL applies the first rule that matches, so the order of the rows carries meaning.
constexpr std::string_view kHBAQuery = R"(
SELECT line_number, type, database, user_name, address, netmask, auth_method, options, error
FROM pg_hba_file_rules
ORDER BY line_number)";

// White space as libpq reads it (isspace in the C locale).
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Where libpq's key=value reader stands at the end of `s`.
enum class TextEnd {
  kBetween,             // between settings (or after a closing quote)
  kAfterEquals,         // after "=", before any value character
  kInValue,             // inside an unquoted value
  kAfterLoneBackslash,  // inside an unquoted value, after an unpaired "\\"
  kBroken,              // not libpq's grammar (libpq refuses it anyway)
};

// Walks the text as libpq would, since the last character alone does not tell the state: a final
// blank may separate settings, belong to an open quote or be escaped. "host=a port=" ends in
// kAfterEquals, "host=a" in kInValue and "host='a'" in kBetween.
TextEnd KeyValueEnd(std::string_view s) {
  size_t i = 0, n = s.size();
  while (true) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) return TextEnd::kBetween;
    while (i < n && s[i] != '=' && !IsBlank(s[i])) ++i;
    while (i < n && IsBlank(s[i])) ++i;
    // A key must be followed by "=", with blanks allowed between them, so "host" alone and "host
    // x=1" are both broken.
    if (i >= n || s[i] != '=') return TextEnd::kBroken;
    ++i;
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) return TextEnd::kAfterEquals;
    if (s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\') {
          // Skips the escaped character too, so that \' does not close the quote. A backslash at
          // the very end moves i past n, which ends the loop with the quote still open.
          i += 2;
        } else if (s[i++] == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed) return TextEnd::kBroken;
      continue;
    }
    while (true) {
      if (i >= n) return TextEnd::kInValue;
      // An unquoted value ends at a blank; the outer loop skips it and looks for the next key.
      if (IsBlank(s[i])) break;
      if (s[i] == '\\') {
        if (i + 1 >= n) return TextEnd::kAfterLoneBackslash;
        i += 2;
      } else {
        ++i;
      }
    }
  }
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Writes a blank as "%20" and not as "+", which libpq would take literally. The bytes are read as
// unsigned so that the shift yields an index from 0 to 15 for bytes above 0x7F as well; "/" (0x2F)
// becomes "%2F".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Decodes %XX escapes as libpq does (a "+" stays a "+"); nullopt for a "%"
// without two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit beyond the end counts as invalid, so "%4" fails like "%zz". For "%41" hi is 4 and lo
    // is 1, giving 65, the letter "A".
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Replaces the application name in a URL's query and leaves the part before the query byte for
// byte as it was. Expects a scheme with "://", which BuildSettingsDSN has checked.
std::string BuildURL(std::string_view dsn) {
  // Read as unsigned: where char is signed, bytes of UTF-8 text would be negative and count as
  // control characters.
  for (unsigned char c : dsn) {
    if (c < 0x20 || c == 0x7f)
      throw Error("failed to parse DSN URI: invalid control character in URL");
  }
  // Split where libpq splits: the user information runs to an "@" met
  // before any "/" (a "?" in a password is the password's), the query starts
  // at the first "?" after it, and a "#" is a character like another (libpq
  // knows no fragment: in "h#x" it is part of the host name).
  std::string_view base = dsn, query;
  size_t after_scheme = dsn.find("://") + 3;
  size_t user_end = dsn.find_first_of("@/", after_scheme);
  size_t from =
      user_end != std::string_view::npos && dsn[user_end] == '@' ? user_end + 1 : after_scheme;
  if (size_t q = dsn.find('?', from); q != std::string_view::npos) {
    base = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  // The last piece sets i to one past the size, which ends the loop. For "a=1&b" i goes from 0 to
  // 4 to 6, and "b" gets an empty value.
  while (i <= query.size() && !query.empty()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(i, amp - i);
    i = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) throw Error("failed to parse DSN URI: invalid URL escape in query");
    // Compared after decoding, so an escaped spelling of the name is dropped too and the one added
    // below stays the only one.
    if (*key == "application_name") continue;
    params.emplace_back(std::move(*key), std::move(*value));
  }
  params.emplace_back("application_name", std::string(kFetcherApplicationName));
  // The sort is stable so that repeated keys keep their order, which matters because libpq lets a
  // later value replace an earlier one.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(base);
  out += '?';
  for (size_t n = 0; n < params.size(); ++n) {
    if (n > 0) out += '&';
    out += QueryEscape(params[n].first);
    out += '=';
    out += QueryEscape(params[n].second);
  }
  return out;
}

// Keeps the option's name and hides its value: "ldapbindpasswd=abc" becomes
// "ldapbindpasswd=xxxxx". Other options, and those without "=", come back unchanged.
std::string MaskOption(const std::string& option) {
  size_t eq = option.find('=');
  if (eq == std::string::npos) return option;
  std::string_view key(option.data(), eq);
  if (key == "ldapbindpasswd" || key == "radiussecrets") {
    return std::string(key) + "=" + std::string(kMask);
  }
  return option;
}

bool IsConninfo(std::string_view name) { return name.ends_with("conninfo"); }

std::string OrEmpty(std::optional<std::string> v) { return v ? std::move(*v) : std::string(); }

}  // namespace

// For key=value text the setting is appended, relying on libpq taking the last value of a repeated
// key. The work before that makes sure the appended text is read as a new setting and not as part
// of the last value.
std::string BuildSettingsDSN(std::string_view dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) return BuildURL(dsn);
  std::string out(dsn);
  TextEnd end = KeyValueEnd(out);
  if (end == TextEnd::kAfterLoneBackslash) {
    // libpq drops it at the end of the text, but before the appended blank
    // it would escape the blank.
    out.pop_back();
    // Read again because the state may have changed: "host=\" loses its backslash and now ends
    // right after "=", so it also needs the empty quotes.
    end = KeyValueEnd(out);
  }
  if (end == TextEnd::kAfterEquals) {
    // libpq skips blanks after "=": the appended setting would become this
    // key's value. Write the empty value out.
    out += "''";
  }
  if (!out.empty() && (KeyValueEnd(out) != TextEnd::kBetween || !IsBlank(out.back()))) out += ' ';
  out += "application_name=";
  out += kFetcherApplicationName;
  return out;
}

// Splits the text form of a one-dimensional array, without its braces, at commas outside quotes.
// {all,"a,b"} gives "all" and "a,b"; empty text and "{}" give an empty list.
std::vector<std::string> ParsePostgresArray(std::string_view raw) {
  std::vector<std::string> out;
  // A byte that is not UTF-8 (a database in SQL_ASCII) reads as U+FFFD; in
  // valid UTF-8 the separators and quotes never occur inside a character, so
  // the text is then split byte by byte.
  const std::string valid = ToValidUTF8(raw);
  std::string_view text = valid;
  if (text.empty() || text == "{}") return out;
  if (text.starts_with('{')) text.remove_prefix(1);
  if (text.ends_with('}')) text.remove_suffix(1);
  if (text.empty()) return out;
  bool in_quotes = false, escaped = false;
  std::string current;
  for (char c : text) {
    // Tested first, so that a quote, comma or backslash after a backslash is taken as plain text.
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ',') {
      if (in_quotes) {
        current += ',';
      } else {
        out.push_back(std::move(current));
        current.clear();
      }
    } else if (c == '\\') {
      escaped = true;
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// NULL columns are scanned as empty optionals and become empty strings, so the payload does not
// tell the two apart. Errors pass to the caller without added context.
std::vector<sentrel_ingest::v1::GUC> GUCs(const Context& ctx, db::Querier& db) {
  std::vector<sentrel_ingest::v1::GUC> out;
  db::Rows rows = db.Query(ctx, kGUCsQuery);
  while (rows.Next()) {
    std::optional<std::string> name, current, boot;
    rows.Scan(name, current, boot);
    auto& g = out.emplace_back();
    g.set_name(OrEmpty(std::move(name)));
    g.set_current_value(OrEmpty(std::move(current)));
    g.set_boot_value(OrEmpty(std::move(boot)));
  }
  return out;
}

// Returns the whole list or throws. Querying, stepping and scanning each have their own handler,
// so that the error names the stage that failed.
std::vector<sentr::model::HBAEntry> HBAEntries(const Context& ctx, db::Querier& db) {
  std::vector<sentr::model::HBAEntry> out;
  db::Rows rows;
  try {
    rows = db.Query(ctx, kHBAQuery);
  } catch (const std::exception&) {
    throw Wrap("failed to query pg_hba_file_rules");
  }
  while (true) {
    try {
      if (!rows.Next()) break;
    } catch (const std::exception&) {
      throw Wrap("error iterating HBA rows");
    }
    std::optional<int32_t> line;
    std::optional<std::string> type, database, user_name, address, netmask, method, options, error;
    try {
      rows.Scan(line, type, database, user_name, address, netmask, method, options, error);
    } catch (const std::exception&) {
      throw Wrap("failed to scan HBA row");
    }
    auto& e = out.emplace_back();
    e.set_line_number(line.value_or(0));
    e.set_type(OrEmpty(std::move(type)));
    // The array columns arrive as text. A NULL one becomes an empty string first and so adds no
    // elements.
    for (auto& d : ParsePostgresArray(OrEmpty(std::move(database)))) e.add_database(std::move(d));
    for (auto& u : ParsePostgresArray(OrEmpty(std::move(user_name)))) e.add_user_name(std::move(u));
    e.set_address(OrEmpty(std::move(address)));
    e.set_netmask(OrEmpty(std::move(netmask)));
    e.set_auth_method(OrEmpty(std::move(method)));
    for (auto& o : ParsePostgresArray(OrEmpty(std::move(options)))) e.add_options(std::move(o));
    e.set_error(OrEmpty(std::move(error)));
  }
  return out;
}

// Changes the payload in place, so it has to run after both lists are filled. Settings are picked
// by the end of their name, as in "primary_conninfo", and empty values stay empty.
void MaskSecrets(Payload& payload) {
  for (auto& g : *payload.mutable_gucs()) {
    if (!IsConninfo(g.name())) continue;
    if (!g.current_value().empty()) g.set_current_value(db::MaskDSN(g.current_value()));
    if (!g.boot_value().empty()) g.set_boot_value(db::MaskDSN(g.boot_value()));
  }
  for (auto& rule : *payload.mutable_hba_entries()) {
    for (auto& option : *rule.mutable_options()) option = MaskOption(option);
  }
}

void PgSettingsFetcher::Init(const Context& ctx) {
  std::string dsn = BuildSettingsDSN(dsn_);
  db::ConnConfig config;
  try {
    config = db::ParseConfig(dsn);
  } catch (const std::exception& e) {
    // The DSN is masked before it goes into the message, because errors end up in logs.
    throw Error(fmt::format("failed to open postgres connection: invalid Postgres DSN: {}: {}",
                            db::MaskDSN(dsn), e.what()));
  }
  // One poll task uses the pool: one connection is enough.
  config.min_conns = 0;
  config.max_conns = 1;
  CancelableContext bounded = WithTimeout(ctx, kStatementTimeout);
  try {
    db_ = db::ConnectConfig(bounded, std::move(config));
  } catch (const db::PingError&) {
    throw Wrap("failed to ping postgres database");
  } catch (const std::exception&) {
    throw Wrap("failed to open postgres connection");
  }
  log::Debug().Msg("Successfully connected to PostgreSQL");
}

Payload PgSettingsFetcher::Settings(const Context& ctx) {
  if (!db_) throw Error("database connection is not initialized, call Init() first");
  Payload payload;
  payload.set_version("0.0.1");
  auto* instance = payload.mutable_pg_instance();
  sentr::model::ClusterType type = sentr::model::CLUSTER_TYPE_UNKNOWN;
  if (!proto::ParseEnum(AsciiUpper(identity_.cluster_type), &type)) {
    // An unknown type name is no error; the reset makes the result independent of what a failed
    // parse left in the variable.
    type = sentr::model::CLUSTER_TYPE_UNKNOWN;
  }
  instance->set_type(type);
  instance->set_project_id(identity_.project_id);
  instance->set_cluster_id(identity_.cluster_id);
  instance->set_node_id(identity_.node_id);
  instance->set_group_id(identity_.group_id);
  {
    // Each query gets a time limit of its own, so a slow first one does not use up the second
    // one's time. A failure here leaves Settings, since a payload without the settings is not sent
    // on.
    CancelableContext bounded = WithTimeout(ctx, kStatementTimeout);
    for (auto& g : GUCs(bounded, *db_)) *payload.add_gucs() = std::move(g);
  }
  try {
    CancelableContext bounded = WithTimeout(ctx, kStatementTimeout);
    for (auto& e : HBAEntries(bounded, *db_)) *payload.add_hba_entries() = std::move(e);
  } catch (const std::exception& e) {
    // The rules are optional: PostgreSQL restricts this view by default, and a login that may not
    // read it still delivers its settings.
    payload.clear_hba_entries();
    log::Warn().Err(e).Msg("failed to fetch HBA entries, continuing without them");
  }
  MaskSecrets(payload);
  return payload;
}

void PgSettingsFetcher::Close() {
  // Does nothing when Init has not opened a pool.
  if (db_) db_->Close();
}

}  // namespace sentrel::settings
