// Sets of Postgres parameters and how they merge. Parameter names are
// case-sensitive keys, but for "shared_preload_libraries", which is
// recognised in any case and holds a comma-separated list: merging unites
// its lists instead of replacing one with another.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::archapi::postgresconfig {

// Parameter name to value.
using Data = std::map<std::string, std::string>;

inline constexpr std::string_view kSharedPreloadLibraries = "shared_preload_libraries";

// A new map: `base`, then each patch in order, a later value replacing an
// earlier one; an entry named "shared_preload_libraries" in any case takes
// the union of the value held under exactly its name and its own. The inputs
// are not changed. A list parameter that no patch names keeps its text.
Data Merge(const Data& base, const std::vector<Data>& patches);
Data Merge(const Data& base, const Data& patch);

// The union of two list values in normal form: pieces between commas,
// trimmed, empty ones dropped, each once, sorted by byte, joined by ",".
std::string UnionLists(std::string_view a, std::string_view b);

}  // namespace sentrel::archapi::postgresconfig
