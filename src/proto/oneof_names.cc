/*
 * Binary-searches the built-in table by class name and field number and answers with a view into
 * the shared name pool, so nothing is allocated or copied.
 */
#include "proto/oneof_names.h"

#include <algorithm>
#include <cstring>

namespace sentrel::proto::oneofnames {

std::optional<std::string_view> Find(const char* type_name, uint32_t number) {
  const Alternative* first = kAlternatives;
  const Alternative* last = kAlternatives + kAlternativeCount;
  auto less = [](const Alternative& a, const std::pair<const char*, uint32_t>& key) {
    int c = std::strcmp(kNames + a.type, key.first);
    return c < 0 || (c == 0 && a.number < key.second);
  };
  const Alternative* it = std::lower_bound(first, last, std::pair{type_name, number}, less);
  // lower_bound stops at the first entry not below the key, perhaps a neighbour's.
  if (it == last || it->number != number || std::strcmp(kNames + it->type, type_name) != 0) {
    return std::nullopt;
  }
  return std::string_view(kNames + it->name);
}

}  // namespace sentrel::proto::oneofnames
