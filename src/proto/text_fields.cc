/*
 * Finds a type's table entry by binary search over the half-open range [lo, hi), which depends on
 * kTypes being in strcmp order.
 */
#include "proto/text_fields.h"

#include <cstring>

namespace sentrel::proto::textfields {

const Type* Find(const char* type_name) {
  size_t lo = 0;
  size_t hi = kTypeCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = std::strcmp(kNames + kTypes[mid].name, type_name);
    if (c == 0) return &kTypes[mid];
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace sentrel::proto::textfields
