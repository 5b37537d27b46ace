#include "agent/tnsnames.h"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "base/text.h"

namespace sentrel::agent {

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
      if (close == std::string_view::npos) ThrowLineError(start_line, "unterminated quoted value");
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
        ThrowLineError(
            first.line,
            first.kind == Token::kWord
                ? fmt::format("{} must begin in the first column of its line", Quote(first.text))
                : fmt::format("unexpected {}", Quote(first.text)));
      }
      Entry e;
      e.line = first.line;
      while (true) {
        const Token& name = Next("a net service name");
        if (name.kind != Token::kWord) ThrowLineError(name.line, "expected a net service name");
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
        if (e.params.empty()) ThrowLineError(e.line, "the entry has no value");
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
      ThrowLineError(t_.empty() ? 1 : t_.back().line,
                     fmt::format("the file ends where {} should be", what));
    }
    const Token& tok = t_[pos_++];
    if (in_entry_ && tok.column == 0) {
      ThrowLineError(
          tok.line,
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
      ThrowLineError(tok.line, fmt::format("expected {}, found {}", what, Quote(tok.text)));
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
    if (key.kind != Token::kWord) ThrowLineError(key.line, "expected a parameter name after \"(\"");
    p.key = AsciiUpper(key.text);
    Expect(Token::kEquals, fmt::format("\"=\" after {}", key.text));
    const Token* next = Peek();
    if (next == nullptr) ThrowLineError(key.line, fmt::format("{} has no value", key.text));
    if (next->kind == Token::kOpen) {
      p.children = List();
    } else if (next->kind == Token::kWord) {
      p.value = Next("a value").text;
    }
    const Token& close = Next("\")\"");
    if (close.kind != Token::kClose) {
      ThrowLineError(close.line,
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
      ThrowLineError(e.line, "IFILE is not supported: import the included file on its own");
    }
    if (!e.value.empty()) {
      ThrowLineError(e.line, fmt::format("{} has a plain value instead of a DESCRIPTION", alias));
    }
    // The first description, directly or in a DESCRIPTION_LIST.
    const Param* desc = Find(e.params, "DESCRIPTION");
    if (desc == nullptr) {
      if (const Param* list = Find(e.params, "DESCRIPTION_LIST")) {
        desc = Find(list->children, "DESCRIPTION");
      }
    }
    if (desc == nullptr) ThrowLineError(e.line, fmt::format("{} has no DESCRIPTION", alias));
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
    if (address == nullptr) ThrowLineError(e.line, fmt::format("{} has no TCP address", alias));
    ImportedDatabase db;
    db.line = e.line;
    db.resource_id = alias;
    db.type = ImportedDatabase::kOracle;
    const Param* host = Find(address->children, "HOST");
    if (host == nullptr || host->value.empty()) {
      ThrowLineError(address->line, fmt::format("the address of {} has no HOST", alias));
    }
    db.host = host->value;
    if (const Param* port = Find(address->children, "PORT")) db.port = port->value;
    CheckImportedPort(address->line, db.port);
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
      ThrowLineError(desc->line,
                     fmt::format("{} has no SERVICE_NAME or SID in CONNECT_DATA", alias));
    }
    out.push_back(std::move(db));
  }
  return out;
}

}  // namespace sentrel::agent
