#include "agent/configure_onprem_dbs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "config/agent_configuration_io.h"
#include "config/generate.h"
#include "config/yaml.h"
#include "db/dsn.h"

namespace sentrel::agent {

namespace {

[[noreturn]] void LineError(int line, const std::string& problem) {
  throw Error(fmt::format("line {}: {}", line, problem));
}

void CheckPort(int line, const std::string& port) {
  if (port.empty()) return;
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    LineError(line, fmt::format("invalid port {}", Quote(port)));
  }
}

// ---- CSV -----------------------------------------------------------------------------------

struct CSVRecord {
  int line;
  std::vector<std::string> fields;
};

// RFC 4180: fields separated by commas, records by line breaks; a field in
// double quotes may hold commas, line breaks and doubled quotes. Fields
// outside quotes are trimmed; blank lines are skipped.
std::vector<CSVRecord> ReadCSV(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<CSVRecord> records;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    CSVRecord rec{line, {}};
    std::string field;
    bool quoted = false, was_quoted = false;
    bool end_of_record = false;
    while (!end_of_record) {
      if (i >= text.size()) {
        if (quoted) LineError(rec.line, "unterminated quoted field");
        end_of_record = true;
        break;
      }
      char c = text[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
          } else {
            quoted = false;
            ++i;
          }
        } else {
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        continue;
      }
      if (c == '"') {
        if (!TrimSpace(field).empty()) LineError(line, "a quote inside an unquoted field");
        field.clear();
        quoted = was_quoted = true;
        ++i;
      } else if (c == ',') {
        rec.fields.push_back(was_quoted ? field : std::string(TrimSpace(field)));
        field.clear();
        was_quoted = false;
        ++i;
      } else if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        end_of_record = true;
      } else {
        if (was_quoted && !std::isspace(static_cast<unsigned char>(c))) {
          LineError(line, "text after a closing quote");
        }
        if (!was_quoted) field += c;
        ++i;
      }
    }
    rec.fields.push_back(was_quoted ? field : std::string(TrimSpace(field)));
    bool blank = rec.fields.size() == 1 && rec.fields[0].empty() && !was_quoted;
    if (!blank) records.push_back(std::move(rec));
  }
  return records;
}

const std::vector<std::string> kCSVColumns = {"resource_id", "type",       "host",     "port",
                                              "database",    "user",       "password", "sslmode",
                                              "tags",        "pg_bin_path"};

const std::vector<std::string> kSSLModes = {"disable", "allow",     "prefer",
                                            "require", "verify-ca", "verify-full"};

}  // namespace

std::vector<ImportedDatabase> ParseDatabaseCSV(std::string_view text) {
  std::vector<CSVRecord> records = ReadCSV(text);
  if (records.empty()) throw Error("the CSV input is empty: it needs a header line");
  const CSVRecord& header = records[0];
  std::map<std::string, size_t> column;
  for (size_t i = 0; i < header.fields.size(); ++i) {
    std::string name = AsciiLower(header.fields[i]);
    if (std::find(kCSVColumns.begin(), kCSVColumns.end(), name) == kCSVColumns.end()) {
      LineError(header.line, fmt::format("unknown column {}", Quote(header.fields[i])));
    }
    if (!column.emplace(name, i).second) {
      LineError(header.line, fmt::format("column {} appears twice", Quote(name)));
    }
  }
  for (const char* required : {"resource_id", "host"}) {
    if (!column.contains(required)) {
      LineError(header.line, fmt::format("the header lacks the column {}", Quote(required)));
    }
  }

  std::vector<ImportedDatabase> out;
  for (size_t r = 1; r < records.size(); ++r) {
    const CSVRecord& rec = records[r];
    if (rec.fields.size() != header.fields.size()) {
      LineError(rec.line, fmt::format("{} fields, but the header names {}", rec.fields.size(),
                                      header.fields.size()));
    }
    auto get = [&](const std::string& name) -> std::string {
      auto it = column.find(name);
      return it == column.end() ? "" : rec.fields[it->second];
    };
    ImportedDatabase db;
    db.line = rec.line;
    db.resource_id = get("resource_id");
    if (db.resource_id.empty()) LineError(rec.line, "resource_id is empty");
    std::string type = AsciiLower(get("type"));
    if (type.empty() || type == "postgresql" || type == "postgres") {
      db.type = ImportedDatabase::kPostgreSQL;
    } else if (type == "oracle") {
      db.type = ImportedDatabase::kOracle;
    } else {
      LineError(rec.line, fmt::format("unknown type {} (want postgresql or oracle)", Quote(type)));
    }
    db.host = get("host");
    if (db.host.empty()) LineError(rec.line, "host is empty");
    db.port = get("port");
    CheckPort(rec.line, db.port);
    db.database = get("database");
    db.user = get("user");
    if (std::string pw = get("password"); !pw.empty()) db.password = pw;
    db.sslmode = AsciiLower(get("sslmode"));
    db.pg_bin_path = get("pg_bin_path");
    for (std::string tag : [&] {
           std::vector<std::string> parts;
           std::string all = get("tags");
           size_t start = 0;
           while (start <= all.size()) {
             size_t semi = all.find(';', start);
             if (semi == std::string::npos) semi = all.size();
             parts.emplace_back(TrimSpace(std::string_view(all).substr(start, semi - start)));
             start = semi + 1;
           }
           return parts;
         }()) {
      if (!tag.empty()) db.tags.push_back(tag);
    }
    if (db.type == ImportedDatabase::kOracle) {
      if (db.database.empty())
        LineError(rec.line, "an oracle entry needs its service name as database");
      if (!db.sslmode.empty()) LineError(rec.line, "sslmode applies to postgresql entries only");
      if (!db.pg_bin_path.empty()) {
        LineError(rec.line, "pg_bin_path applies to postgresql entries only");
      }
    } else if (!db.sslmode.empty() &&
               std::find(kSSLModes.begin(), kSSLModes.end(), db.sslmode) == kSSLModes.end()) {
      LineError(rec.line, fmt::format("unknown sslmode {}", Quote(db.sslmode)));
    }
    out.push_back(std::move(db));
  }
  return out;
}

// ---- tnsnames.ora --------------------------------------------------------------------------

namespace {

struct Token {
  enum Kind { kWord, kOpen, kClose, kEquals, kComma } kind;
  std::string text;
  int line;
  int column;
};

// Splits tnsnames.ora text: "#" starts a comment to the end of the line;
// ( ) = , are tokens of their own; a double- or single-quoted value is one
// word with its quotes removed.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1, column = 0;
  size_t i = 0;
  auto advance = [&](size_t n) {
    for (size_t k = 0; k < n && i < s.size(); ++k, ++i) {
      if (s[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') advance(1);
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      advance(1);
    } else if (c == '(' || c == ')' || c == '=' || c == ',') {
      Token::Kind kind = c == '('   ? Token::kOpen
                         : c == ')' ? Token::kClose
                         : c == '=' ? Token::kEquals
                                    : Token::kComma;
      out.push_back({kind, std::string(1, c), line, column});
      advance(1);
    } else if (c == '"' || c == '\'') {
      int start_line = line, start_column = column;
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) LineError(start_line, "unterminated quoted value");
      std::string word(s.substr(i + 1, close - i - 1));
      advance(close - i + 1);
      out.push_back({Token::kWord, word, start_line, start_column});
    } else {
      int start_column = column;
      size_t b = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) &&
             std::string_view("()=,#").find(s[i]) == std::string_view::npos) {
        advance(1);
      }
      out.push_back({Token::kWord, std::string(s.substr(b, i - b)), line, start_column});
    }
  }
  return out;
}

// A parameter: (KEY = value) or (KEY = (child)(child)...).
struct Param {
  std::string key;  // upper case
  std::string value;
  std::vector<Param> children;
  int line = 0;
};

class TNSParser {
 public:
  explicit TNSParser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  struct Entry {
    std::vector<std::string> aliases;
    int line;
    std::vector<Param> params;  // the entry's value when it is a list
    std::string value;          // the entry's value when it is a word (IFILE)
  };

  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    while (pos_ < t_.size()) {
      const Token& first = t_[pos_];
      if (first.kind != Token::kWord || first.column != 0) {
        LineError(first.line, first.kind == Token::kWord
                                  ? fmt::format("{} must begin in the first column of its line",
                                                Quote(first.text))
                                  : fmt::format("unexpected {}", Quote(first.text)));
      }
      Entry e;
      e.line = first.line;
      while (true) {
        const Token& name = Next("a net service name");
        if (name.kind != Token::kWord) LineError(name.line, "expected a net service name");
        e.aliases.push_back(name.text);
        if (Peek() == nullptr || Peek()->kind != Token::kComma) break;
        ++pos_;
      }
      Expect(Token::kEquals, "\"=\" after the net service name");
      // From here on, a token in the first column starts a new parameter
      // where none may start.
      in_entry_ = true;
      if (Peek() != nullptr && Peek()->kind == Token::kWord) {
        e.value = Next("a value").text;
      } else {
        e.params = List();
        if (e.params.empty()) LineError(e.line, "the entry has no value");
      }
      in_entry_ = false;
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  const Token* Peek() const { return pos_ < t_.size() ? &t_[pos_] : nullptr; }

  const Token& Next(std::string_view what) {
    if (pos_ >= t_.size()) {
      LineError(t_.empty() ? 1 : t_.back().line,
                fmt::format("the file ends where {} should be", what));
    }
    const Token& tok = t_[pos_++];
    if (in_entry_ && tok.column == 0) {
      LineError(tok.line,
                tok.kind == Token::kWord
                    ? fmt::format("{} begins in the first column: the entry above is not closed",
                                  Quote(tok.text))
                    : fmt::format("{} in the first column: continuation lines must be indented",
                                  Quote(tok.text)));
    }
    return tok;
  }

  void Expect(Token::Kind kind, std::string_view what) {
    const Token& tok = Next(what);
    if (tok.kind != kind) {
      LineError(tok.line, fmt::format("expected {}, found {}", what, Quote(tok.text)));
    }
  }

  std::vector<Param> List() {
    std::vector<Param> out;
    while (Peek() != nullptr && Peek()->kind == Token::kOpen) out.push_back(Parenthesised());
    return out;
  }

  Param Parenthesised() {
    const Token& open = Next("\"(\"");
    Param p;
    p.line = open.line;
    const Token& key = Next("a parameter name");
    if (key.kind != Token::kWord) LineError(key.line, "expected a parameter name after \"(\"");
    p.key = AsciiUpper(key.text);
    Expect(Token::kEquals, fmt::format("\"=\" after {}", key.text));
    const Token* next = Peek();
    if (next == nullptr) LineError(key.line, fmt::format("{} has no value", key.text));
    if (next->kind == Token::kOpen) {
      p.children = List();
    } else if (next->kind == Token::kWord) {
      p.value = Next("a value").text;
    }
    const Token& close = Next("\")\"");
    if (close.kind != Token::kClose) {
      LineError(close.line,
                fmt::format("expected \")\" to close {}, found {}", p.key, Quote(close.text)));
    }
    return p;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  bool in_entry_ = false;
};

const Param* Find(const std::vector<Param>& params, std::string_view key) {
  for (const Param& p : params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::vector<const Param*> FindAll(const std::vector<Param>& params, std::string_view key) {
  std::vector<const Param*> out;
  for (const Param& p : params) {
    if (p.key == key) out.push_back(&p);
  }
  return out;
}

}  // namespace

std::vector<ImportedDatabase> ParseTNSNames(std::string_view text) {
  std::vector<ImportedDatabase> out;
  for (const TNSParser::Entry& e : TNSParser(Tokenize(text)).Entries()) {
    const std::string& alias = e.aliases.front();
    if (AsciiUpper(alias) == "IFILE") {
      LineError(e.line, "IFILE is not supported: import the included file on its own");
    }
    if (!e.value.empty()) {
      LineError(e.line, fmt::format("{} has a plain value instead of a DESCRIPTION", alias));
    }
    // The first description, directly or in a DESCRIPTION_LIST.
    const Param* desc = Find(e.params, "DESCRIPTION");
    if (desc == nullptr) {
      if (const Param* list = Find(e.params, "DESCRIPTION_LIST")) {
        desc = Find(list->children, "DESCRIPTION");
      }
    }
    if (desc == nullptr) LineError(e.line, fmt::format("{} has no DESCRIPTION", alias));
    std::vector<const Param*> addresses = FindAll(desc->children, "ADDRESS");
    for (const Param* list : FindAll(desc->children, "ADDRESS_LIST")) {
      for (const Param* a : FindAll(list->children, "ADDRESS")) addresses.push_back(a);
    }
    const Param* address = nullptr;
    for (const Param* a : addresses) {
      const Param* protocol = Find(a->children, "PROTOCOL");
      std::string proto = protocol != nullptr ? AsciiUpper(protocol->value) : "TCP";
      if (proto == "TCP" || proto == "TCPS") {
        address = a;
        break;
      }
    }
    if (address == nullptr) LineError(e.line, fmt::format("{} has no TCP address", alias));
    ImportedDatabase db;
    db.line = e.line;
    db.resource_id = alias;
    db.type = ImportedDatabase::kOracle;
    const Param* host = Find(address->children, "HOST");
    if (host == nullptr || host->value.empty()) {
      LineError(address->line, fmt::format("the address of {} has no HOST", alias));
    }
    db.host = host->value;
    if (const Param* port = Find(address->children, "PORT")) db.port = port->value;
    CheckPort(address->line, db.port);
    const Param* protocol = Find(address->children, "PROTOCOL");
    db.tls = protocol != nullptr && AsciiUpper(protocol->value) == "TCPS";
    const Param* connect = Find(desc->children, "CONNECT_DATA");
    const Param* service = connect != nullptr ? Find(connect->children, "SERVICE_NAME") : nullptr;
    const Param* sid = connect != nullptr ? Find(connect->children, "SID") : nullptr;
    if (service != nullptr && !service->value.empty()) {
      db.database = service->value;
    } else if (sid != nullptr && !sid->value.empty()) {
      db.sid = sid->value;
    } else {
      LineError(desc->line, fmt::format("{} has no SERVICE_NAME or SID in CONNECT_DATA", alias));
    }
    out.push_back(std::move(db));
  }
  return out;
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
  dsn += db.host.find(':') != std::string::npos ? "[" + db.host + "]" : db.host;
  if (!db.port.empty()) dsn += ":" + db.port;
  dsn += "/" + EscapeUserInfo(db.database);
  std::vector<std::string> query;
  if (!db.sid.empty()) query.push_back("sid=" + EscapeUserInfo(db.sid));
  if (db.tls) query.push_back("ssl=true");
  for (size_t i = 0; i < query.size(); ++i) dsn += (i == 0 ? "?" : "&") + query[i];
  return dsn;
}

// ---- the command ---------------------------------------------------------------------------

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) throw Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsJSONPath(const std::string& path) { return AsciiLower(path).ends_with(".json"); }

// Terminal echo stays off while a password is typed, and comes back however
// the prompt ends, a signal included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_fd_ = fd_;
    active_saved_ = saved_;
    struct sigaction sa {};
    sa.sa_handler = &EchoOff::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    on_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (on_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    active_fd_ = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static void OnSignal(int sig) {
    if (active_fd_ >= 0) ::tcsetattr(active_fd_, TCSANOW, &active_saved_);
    ::raise(sig);
  }

  int fd_;
  termios saved_{};
  bool on_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  static inline volatile sig_atomic_t active_fd_ = -1;
  static inline termios active_saved_{};
};

std::string ReadAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadSecret(std::istream& in, std::ostream& out, const std::string& prompt) {
  out << prompt << std::flush;
  bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  std::string answer;
  if (terminal) {
    EchoOff quiet(STDIN_FILENO);
    answer = ReadAnswer(in);
  } else {
    answer = ReadAnswer(in);
  }
  out << "\n";
  return answer;
}

std::string Describe(const ImportedDatabase& db) {
  std::string where = db.host + (db.port.empty() ? "" : ":" + db.port);
  return db.user.empty() ? where : db.user + "@" + where;
}

// The entries of the configuration tree's provider.onprem.databases, created
// when missing.
json::Json& DatabasesOf(json::Json& tree) {
  json::Json* node = &tree;
  for (const char* key : {"provider", "onprem"}) {
    json::Json& child = (*node)[key];
    if (child.is_null()) child = json::Json::object();
    if (!child.is_object())
      throw Error(fmt::format("the configuration's {} is not a mapping", key));
    node = &child;
  }
  json::Json& dbs = (*node)["databases"];
  if (dbs.is_null()) dbs = json::Json::array();
  if (!dbs.is_array()) throw Error("the configuration's provider.onprem.databases is not a list");
  return dbs;
}

// Writes next to the target and renames over it, so that a failure never
// leaves a half-written configuration.
void ReplaceFile(const std::string& path, const std::string& contents) {
  std::random_device rd;
  std::string tmp = fmt::format("{}.tmp-{}-{:08x}", path, ::getpid(), rd());
  config::WritePrivateFile(tmp, contents, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
}

}  // namespace

void RunConfigureOnpremDBs(const OnpremDBsFlags& flags, std::istream& in, std::ostream& out) {
  std::vector<ImportedDatabase> dbs;
  std::string type = AsciiLower(flags.source_type);
  if (type == "rds") throw Error("rds source is not available in this build");
  if (type != "csv" && type != "tns") {
    throw Error(
        fmt::format("unknown source type {} (want csv, tns or rds)", Quote(flags.source_type)));
  }
  if (flags.input.empty()) throw Error("--input is required");
  if (flags.output_yaml.empty()) throw Error("--output-yaml is required");
  std::string text = ReadFile(flags.input);
  try {
    dbs = type == "csv" ? ParseDatabaseCSV(text) : ParseTNSNames(text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("{}: {}", flags.input, e.what()));
  }
  if (dbs.empty()) throw Error(fmt::format("{}: no databases found", flags.input));
  std::map<std::string, int> seen;
  for (const ImportedDatabase& db : dbs) {
    auto [it, inserted] = seen.emplace(db.resource_id, db.line);
    if (!inserted) {
      throw Error(fmt::format("{}: line {}: resource_id {} was already given on line {}",
                              flags.input, db.line, Quote(db.resource_id), it->second));
    }
  }

  if (flags.interactive) {
    for (ImportedDatabase& db : dbs) {
      if (db.user.empty()) {
        out << fmt::format("User for {} ({}): ", db.resource_id, Describe(db)) << std::flush;
        db.user = std::string(TrimSpace(ReadAnswer(in)));
      }
      if (!db.password) {
        std::string pw = ReadSecret(
            in, out, fmt::format("Password for {} ({}): ", db.resource_id, Describe(db)));
        if (!pw.empty()) db.password = pw;
      }
    }
  }

  json::Json tree = json::Json::object();
  bool existed = Exists(flags.output_yaml);
  if (existed) {
    std::string current = ReadFile(flags.output_yaml);
    try {
      tree =
          IsJSONPath(flags.output_yaml) ? json::Json::parse(current) : config::YamlToJson(current);
    } catch (const std::exception& e) {
      throw Error(fmt::format("{}: {}", flags.output_yaml, e.what()));
    }
    if (tree.is_null()) tree = json::Json::object();
    if (!tree.is_object()) throw Error(fmt::format("{}: not a configuration", flags.output_yaml));
  }
  json::Json& entries = DatabasesOf(tree);
  int added = 0, updated = 0, without_password = 0;
  for (const ImportedDatabase& db : dbs) {
    std::string dsn = ImportedDSN(db);
    if (!db.password) ++without_password;
    json::Json* entry = nullptr;
    for (json::Json& e : entries) {
      if (e.is_object() && e.contains("resource_id") && e["resource_id"] == db.resource_id) {
        entry = &e;
      }
    }
    if (entry == nullptr) {
      entries.push_back(json::Json::object());
      entry = &entries.back();
      (*entry)["resource_id"] = db.resource_id;
      ++added;
    } else {
      ++updated;
    }
    (*entry)["dsn"] = dsn;
    if (!db.tags.empty()) (*entry)["tags"] = db.tags;
    if (!db.pg_bin_path.empty()) (*entry)["pg_bin_path"] = db.pg_bin_path;
    out << fmt::format("  {}: {}\n", db.resource_id, db::MaskDSN(dsn));
  }

  std::string contents = IsJSONPath(flags.output_yaml)
                             ? tree.dump(2) + "\n"
                             : config::JsonToYaml(tree, config::ConfigurationShape().get());
  try {
    ReplaceFile(flags.output_yaml, contents);
  } catch (const std::exception&) {
    throw Wrap("failed to write configuration");
  }
  out << fmt::format("{} {} databases into {} ({} added, {} updated)\n",
                     existed ? "merged" : "wrote", dbs.size(), flags.output_yaml, added, updated);
  if (without_password > 0 && !flags.interactive) {
    out << fmt::format("{} of them have no password; run with --interactive to enter passwords\n",
                       without_password);
  }
}

}  // namespace sentrel::agent
