/*
 * Unites comma-separated lists through a sorted set, and folds parameter patches from first to
 * last into a copy of the base map.
 */
#include "carried/archapi/postgres_config.h"

#include <set>

#include "base/text.h"

namespace sentrel::archapi::postgresconfig {

namespace {

void AddListPieces(std::string_view list, std::set<std::string>& out) {
  size_t start = 0;
  // With `<=` the empty text after a last comma takes a round too: for "a," start becomes 2 and
  // the empty piece is dropped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = TrimSpace(list.substr(start, comma - start));
    if (!piece.empty()) out.emplace(piece);
    start = comma + 1;
  }
}

}  // namespace

std::string UnionLists(std::string_view a, std::string_view b) {
  std::set<std::string> pieces;
  AddListPieces(a, pieces);
  AddListPieces(b, pieces);
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

Data Merge(const Data& base, const std::vector<Data>& patches) {
  Data merged = base;
  for (const Data& patch : patches) {
    for (const auto& [name, value] : patch) {
      if (AsciiEqualFold(name, kSharedPreloadLibraries)) {
        auto it = merged.find(name);
        // A held "b,a" patched with "c, b" becomes "a,b,c". A name not held yet starts from an
        // empty list, so its value is still normalised.
        merged[name] = UnionLists(it != merged.end() ? it->second : "", value);
      } else {
        merged[name] = value;
      }
    }
  }
  return merged;
}

Data Merge(const Data& base, const Data& patch) { return Merge(base, std::vector<Data>{patch}); }

}  // namespace sentrel::archapi::postgresconfig
