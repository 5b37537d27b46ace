/*
 * Looks an enumerator up by two binary searches over one sorted table: the first finds where the
 * enum's run of rows starts, the second finds the name inside that run.
 */
#include "proto/enum_names.h"

#include <algorithm>
#include <cstring>

namespace sentrel::proto::enumnames {

Lookup Find(const char* type_name, std::string_view name) {
  const Enumerator* first = kEnumerators;
  const Enumerator* last = kEnumerators + kEnumeratorCount;
  auto type_less = [](const Enumerator& e, const char* t) {
    return std::strcmp(kNames + e.type, t) < 0;
  };
  const Enumerator* begin = std::lower_bound(first, last, type_name, type_less);
  const Enumerator* end = begin;
  while (end != last && std::strcmp(kNames + end->type, type_name) == 0) ++end;
  Lookup out;
  // Set even when the name is missing, so ParseEnum fails there without falling back to
  // descriptors.
  out.known_type = begin != end;
  const Enumerator* it =
      std::lower_bound(begin, end, name,
                       [](const Enumerator& e, std::string_view n) { return kNames + e.name < n; });
  if (it != end && std::string_view(kNames + it->name) == name) out.number = it->number;
  return out;
}

}  // namespace sentrel::proto::enumnames
