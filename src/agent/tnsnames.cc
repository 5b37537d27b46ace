#include "agent/tnsnames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "base/text.h"

namespace sentrel::agent {

namespace {

// Real files nest a handful of levels (DESCRIPTION_LIST, DESCRIPTION,
// ADDRESS_LIST, ADDRESS, PROTOCOL); the bound keeps the recursive parser's
// stack small whatever the file holds.
constexpr int kMaxNesting = 64;

struct Token {
  enum Kind { kWord, kOpen, kClose, kEquals, kComma } kind;
  std::string text;
  int line;
  int column;
};

// A token as errors name it: punctuation as it is, a word by its kind only,
// since errors never quote the input's text.
std::string TokenName(const Token& tok) {
  return tok.kind == Token::kWord ? "a word" : Quote(tok.text);
}

// Splits tnsnames.ora text one token at a time, so that a large file never
// turns into a larger token list: "#" starts a comment to the end of the
// line; ( ) = , are tokens of their own; a double- or single-quoted value is
// one word with its quotes removed.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token, or nullopt at the end of the text.
  std::optional<Token> Read() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') Advance(1);
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        Advance(1);
      } else if (c == '(' || c == ')' || c == '=' || c == ',') {
        Token::Kind kind = c == '('   ? Token::kOpen
                           : c == ')' ? Token::kClose
                           : c == '=' ? Token::kEquals
                                      : Token::kComma;
        Token tok{kind, std::string(1, c), line_, column_};
        Advance(1);
        return tok;
      } else if (c == '"' || c == '\'') {
        int start_line = line_, start_column = column_;
        size_t close = s_.find(c, i_ + 1);
        if (close == std::string_view::npos)
          ThrowLineError(start_line, "unterminated quoted value");
        std::string word(s_.substr(i_ + 1, close - i_ - 1));
        Advance(close - i_ + 1);
        return Token{Token::kWord, std::move(word), start_line, start_column};
      } else {
        int start_column = column_;
        size_t b = i_;
        while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
               std::string_view("()=,#").find(s_[i_]) == std::string_view::npos) {
          Advance(1);
        }
        return Token{Token::kWord, std::string(s_.substr(b, i_ - b)), line_, start_column};
      }
    }
    return std::nullopt;
  }

 private:
  void Advance(size_t n) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
      if (s_[i_] == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int column_ = 0;
};

// A parameter: (KEY = value) or (KEY = (child)(child)...).
struct Param {
  std::string key;  // upper case
  std::string value;
  std::vector<Param> children;
  int line = 0;
};

class TNSParser {
 public:
  explicit TNSParser(std::string_view text) : lexer_(text) {}

  struct Entry {
    std::vector<std::string> aliases;
    int line;
    std::vector<Param> params;  // the entry's value when it is a list
    std::string value;          // the entry's value when it is a word (IFILE)
  };

  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    while (const Token* next = Peek()) {
      const Token first = *next;
      if (first.kind != Token::kWord || first.column != 0) {
        ThrowLineError(first.line,
                       first.kind == Token::kWord
                           ? "a net service name must begin in the first column of its line"
                           : fmt::format("unexpected {}", TokenName(first)));
      }
      Entry e;
      e.line = first.line;
      while (true) {
        const Token& name = Next("a net service name");
        if (name.kind != Token::kWord) ThrowLineError(name.line, "expected a net service name");
        e.aliases.push_back(name.text);
        if (Peek() == nullptr || Peek()->kind != Token::kComma) break;
        Take();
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
  const Token* Peek() {
    if (!peeked_) {
      peeked_ = true;
      next_ = lexer_.Read();
    }
    return next_ ? &*next_ : nullptr;
  }

  // The next token, which must exist.
  Token Take() {
    Peek();
    Token tok = std::move(*next_);
    next_.reset();
    peeked_ = false;
    last_line_ = tok.line;
    return tok;
  }

  Token Next(std::string_view what) {
    if (Peek() == nullptr) {
      ThrowLineError(last_line_, fmt::format("the file ends where {} should be", what));
    }
    Token tok = Take();
    if (in_entry_ && tok.column == 0) {
      ThrowLineError(
          tok.line,
          tok.kind == Token::kWord
              ? std::string("a word begins in the first column: the entry above is not closed")
              : fmt::format("{} in the first column: continuation lines must be indented",
                            TokenName(tok)));
    }
    return tok;
  }

  void Expect(Token::Kind kind, std::string_view what) {
    Token tok = Next(what);
    if (tok.kind != kind) {
      ThrowLineError(tok.line, fmt::format("expected {}, found {}", what, TokenName(tok)));
    }
  }

  std::vector<Param> List() {
    std::vector<Param> out;
    while (Peek() != nullptr && Peek()->kind == Token::kOpen) out.push_back(Parenthesised());
    return out;
  }

  // Raises the nesting for as long as a parameter is being read.
  class Nesting {
   public:
    Nesting(int& depth, int line) : depth_(depth) {
      if (depth_ == kMaxNesting) {
        ThrowLineError(
            line, fmt::format("parameters nest deeper than the limit of {} levels", kMaxNesting));
      }
      ++depth_;
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    int& depth_;
  };

  Param Parenthesised() {
    Token open = Next("\"(\"");
    Nesting nesting(depth_, open.line);
    Param p;
    p.line = open.line;
    Token key = Next("a parameter name");
    if (key.kind != Token::kWord) ThrowLineError(key.line, "expected a parameter name after \"(\"");
    p.key = AsciiUpper(key.text);
    Expect(Token::kEquals, "\"=\" after the parameter name");
    const Token* next = Peek();
    if (next == nullptr) ThrowLineError(key.line, "the parameter has no value");
    if (next->kind == Token::kOpen) {
      p.children = List();
    } else if (next->kind == Token::kWord) {
      p.value = Next("a value").text;
    }
    Token close = Next("\")\"");
    if (close.kind != Token::kClose) {
      ThrowLineError(
          close.line,
          fmt::format("expected \")\" to close the parameter opened on line {}, found {}", p.line,
                      TokenName(close)));
    }
    return p;
  }

  Lexer lexer_;
  std::optional<Token> next_;  // the token Peek read ahead, when peeked_
  bool peeked_ = false;
  int last_line_ = 1;  // of the last token taken
  bool in_entry_ = false;
  int depth_ = 0;  // parameters open around the one being read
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
  // No setting can hold a NUL byte (the clients take C strings), and a
  // quoted value or a comment could hide one from the host check.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    ThrowLineError(1 + static_cast<int>(std::count(text.begin(), text.begin() + nul, '\n')),
                   "a NUL byte");
  }
  std::vector<ImportedDatabase> out;
  for (const TNSParser::Entry& e : TNSParser(text).Entries()) {
    const std::string& alias = e.aliases.front();
    if (AsciiUpper(alias) == "IFILE") {
      ThrowLineError(e.line, "IFILE is not supported: import the included file on its own");
    }
    if (!e.value.empty()) {
      ThrowLineError(e.line, "the entry has a plain value instead of a DESCRIPTION");
    }
    // The first description, directly or in a DESCRIPTION_LIST.
    const Param* desc = Find(e.params, "DESCRIPTION");
    if (desc == nullptr) {
      if (const Param* list = Find(e.params, "DESCRIPTION_LIST")) {
        desc = Find(list->children, "DESCRIPTION");
      }
    }
    if (desc == nullptr) ThrowLineError(e.line, "the entry has no DESCRIPTION");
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
    if (address == nullptr) ThrowLineError(e.line, "the entry has no TCP address");
    ImportedDatabase db;
    db.line = e.line;
    db.resource_id = alias;
    db.type = ImportedDatabase::kOracle;
    const Param* host = Find(address->children, "HOST");
    if (host == nullptr || host->value.empty()) {
      ThrowLineError(address->line, "the address has no HOST");
    }
    db.host = ImportedHost(host->line, host->value);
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
      ThrowLineError(desc->line, "the entry has no SERVICE_NAME or SID in CONNECT_DATA");
    }
    out.push_back(std::move(db));
  }
  return out;
}

}  // namespace sentrel::agent
