#include "apis/postgres/hash.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace sentrel::apis::postgres {

std::string HashText(uint32_t sum) {
  std::string text = std::to_string(sum);
  for (char& c : text) c = kHashAlphabet[static_cast<unsigned char>(c) % kHashAlphabet.size()];
  return text;
}

namespace hash_internal {

std::string QuoteText(std::string_view s) { return Quote(s); }

std::string FloatText(double v) { return fmt::format("{:.17g}", v); }

std::string SortedJsonText(const json::Json& j) {
  // nlohmann::json keeps object members in a std::map, ordered by key.
  return nlohmann::json::parse(j.dump()).dump();
}

}  // namespace hash_internal

}  // namespace sentrel::apis::postgres
