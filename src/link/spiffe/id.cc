/*
 * Parses SPIFFE IDs and trust domain names, throwing InvalidIDError on text that breaks the rules.
 * Both parsers cut the text into views, check these and only then copy them into the result, so a
 * caller gets a checked value or an exception. The checkers also take the whole input, which the
 * errors quote.
 */
#include "link/spiffe/id.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sentrel::link::spiffe {
namespace {

constexpr std::string_view kScheme = "spiffe://";

// Uppercase letters are refused, not folded, unlike in a path.
bool TrustDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

void CheckTrustDomain(std::string_view td, std::string_view text) {
  if (td.empty()) throw InvalidIDError(fmt::format("trust domain is missing in {}", Quote(text)));
  for (char c : td) {
    if (!TrustDomainChar(c)) {
      throw InvalidIDError(fmt::format(
          "trust domain characters are limited to lowercase letters, numbers, dots, dashes, and "
          "underscores in {}",
          Quote(text)));
    }
  }
}

// An empty path is valid, but "/" and "/a/" are not: each ends in an empty segment.
void CheckPath(std::string_view path, std::string_view text) {
  if (path.empty()) return;
  if (path.front() != '/')
    throw InvalidIDError(fmt::format("path must start with / in {}", Quote(text)));
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty())
      throw InvalidIDError(fmt::format("path cannot contain empty segments in {}", Quote(text)));
    // Needed because dots pass PathChar; "..." is still accepted.
    if (seg == "." || seg == "..")
      throw InvalidIDError(fmt::format("path cannot contain dot segments in {}", Quote(text)));
    for (char c : seg) {
      if (!PathChar(c)) {
        throw InvalidIDError(
            fmt::format("path segment characters are limited to letters, numbers, dots, dashes, "
                        "and underscores "
                        "in {}",
                        Quote(text)));
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

// Takes a bare name or a full ID, whose path is dropped unchecked. Without the scheme nothing is
// cut, so "a.b/c" fails on its slash.
TrustDomain TrustDomain::Parse(std::string_view text) {
  std::string_view td = text;
  if (td.substr(0, kScheme.size()) == kScheme) {
    td.remove_prefix(kScheme.size());
    // A full ID names its trust domain too.
    size_t slash = td.find('/');
    if (slash != std::string_view::npos) td = td.substr(0, slash);
  }
  CheckTrustDomain(td, text);
  TrustDomain out;
  out.name_ = std::string(td);
  return out;
}

ID ID::Parse(std::string_view text) {
  // substr stops at the end of a short text, so this cannot throw out_of_range. The match is
  // case-sensitive.
  if (text.substr(0, kScheme.size()) != kScheme) {
    throw InvalidIDError(fmt::format("scheme is missing or invalid in {}", Quote(text)));
  }
  std::string_view rest = text.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view td = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  CheckTrustDomain(td, text);
  CheckPath(path, text);
  ID id;
  id.trust_domain_.name_ = std::string(td);
  id.path_ = std::string(path);
  return id;
}

}  // namespace sentrel::link::spiffe
