/*
 * Turns a statement and its arguments into the text and parameter list to send. Bind passes
 * numbered arguments straight through; for named ones it has RewriteNamedArgs scan the text once,
 * left to right, then looks up the values in the order of the numbers given out. The scanner
 * relies on the Skip helpers, which return the index just past a stretch to be copied verbatim. An
 * unterminated stretch runs to the end of the text.
 */
#include "db/args.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/text.h"

namespace sentrel::db::internal {

namespace {

bool IsIdentStart(char c) {
  // Bytes from 0x80 up count as letters, so UTF-8 names stay whole; the cast matters where char is
  // signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Index just past a string literal opened at `i` ("'"); `backslash` for
// E'...' literals, where a backslash escapes the next character.
size_t SkipStringLiteral(std::string_view s, size_t i, bool backslash) {
  ++i;
  while (i < s.size()) {
    if (backslash && s[i] == '\\') {
      // May step past the end after a trailing backslash; the loop then stops and the size is
      // returned.
      i += 2;
      continue;
    }
    if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

size_t SkipQuotedIdentifier(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '"') {
      if (i + 1 < s.size() && s[i + 1] == '"') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

size_t SkipBlockComment(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) == "/*") {
      ++depth;
      i += 2;
    } else if (s.substr(i, 2) == "*/") {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// When a dollar quote ($$ or $tag$) opens at `i`, the index just past its
// closing delimiter; otherwise nullopt.
std::optional<size_t> SkipDollarQuote(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && IsIdentStart(s[j])) {
    while (j < s.size() && IsIdentChar(s[j]) && s[j] != '$') ++j;
  }
  if (j >= s.size() || s[j] != '$') return std::nullopt;
  // The tag includes both dollar signs, "$fn$" or just "$$", and the search starts after it so
  // that the opening cannot match itself.
  std::string_view tag = s.substr(i, j - i + 1);
  size_t close = s.find(tag, j + 1);
  if (close == std::string_view::npos) return s.size();
  return close + tag.size();
}

}  // namespace

NamedSQL RewriteNamedArgs(std::string_view s) {
  NamedSQL out;
  out.sql.reserve(s.size());
  std::map<std::string, size_t, std::less<>> index;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A "$" that continues an identifier, as in a$1, is neither a placeholder nor a dollar quote.
    bool after_ident = i > 0 && IsIdentChar(s[i - 1]);
    size_t next = i + 1;
    if (c == '\'') {
      // The E counts as a prefix only when it stands alone, not as the last letter of a longer
      // word.
      bool escape =
          i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !IsIdentChar(s[i - 2]));
      next = SkipStringLiteral(s, i, escape);
    } else if (c == '"') {
      next = SkipQuotedIdentifier(s, i);
    } else if (c == '-' && s.substr(i, 2) == "--") {
      next = s.find('\n', i);
      if (next == std::string_view::npos) next = s.size();
    } else if (c == '/' && s.substr(i, 2) == "/*") {
      next = SkipBlockComment(s, i);
    } else if (c == '$' && !after_ident && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      throw Error("a statement with named arguments must not use numbered placeholders");
    } else if (c == '$' && !after_ident) {
      if (auto end = SkipDollarQuote(s, i)) next = *end;
    } else if (c == '@' && i + 1 < s.size() && s[i + 1] == '@') {
      next = i + 2;  // the @@ operator
    } else if (c == '@' && i + 1 < s.size() && IsIdentStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j]) && s[j] != '$') ++j;
      std::string name(s.substr(i + 1, j - i - 1));
      // A new name gets the next number and a repeated one keeps its first: "@a, @b, @a" becomes
      // "$1, $2, $1".
      auto [it, inserted] = index.try_emplace(name, out.names.size() + 1);
      if (inserted) out.names.push_back(name);
      out.sql += fmt::format("${}", it->second);
      i = j;
      continue;
    }
    out.sql.append(s.substr(i, next - i));
    i = next;
  }
  return out;
}

BoundStatement Bind(std::string_view sql, const Args& args) {
  if (!args.is_named()) return BoundStatement{std::string(sql), args.positional()};
  NamedSQL named = RewriteNamedArgs(sql);
  BoundStatement out;
  out.sql = std::move(named.sql);
  out.params.reserve(named.names.size());
  // names[0] belongs to $1, so the order must be kept. Arguments that the statement does not
  // mention are ignored.
  for (const std::string& name : named.names) {
    auto it = args.named().find(name);
    if (it == args.named().end()) {
      throw Error(fmt::format("missing named argument {}", Quote(name)));
    }
    out.params.push_back(it->second);
  }
  return out;
}

}  // namespace sentrel::db::internal
