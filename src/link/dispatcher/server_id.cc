/*
 * Brings a connection target to one canonical spelling with an explicit scheme, and hashes a
 * string into a short name. Both functions are pure and neither calls the other, so a caller that
 * wants equal ids for equivalent targets has to normalise first and hash the result.
 */
#include "link/dispatcher/server_id.h"

#include <cstdint>

#include "base/text.h"

namespace sentrel::link::dispatcher {

std::string ServerIDForString(std::string_view target) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char b : target) {
    h *= 1099511628211ULL;
    h ^= b;
  }
  std::string bytes(8, '\0');
  // The most significant byte goes first, whatever the machine's byte order. Eight bytes encode to
  // twelve characters, the last of them "=", which leaves eleven.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(h >> (56 - 8 * i));
  std::string id = EncodeBase64(bytes);
  while (!id.empty() && id.back() == '=') id.pop_back();
  for (char& c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (c == '/') {
      c = '_';
    } else if (!keep) {
      c = '-';
    }
  }
  // Kubernetes label values must begin and end with a letter or digit.
  auto trim = [](char c) { return c == '-' || c == '_' || c == '.'; };
  size_t begin = 0, end = id.size();
  while (begin < end && trim(id[begin])) ++begin;
  while (end > begin && trim(id[end - 1])) --end;
  return id.substr(begin, end - begin);
}

}  // namespace sentrel::link::dispatcher

namespace sentrel::link::dispatcher {

std::string TargetText(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    size_t colon = target.find(':');
    // "scheme:opaque" (for example "unix:/path"), unless it is "host:port".
    if (colon != std::string_view::npos && colon > 0 &&
        target.substr(0, colon).find_first_of("./[") == std::string_view::npos &&
        target.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) {
      std::string_view rest = target.substr(colon + 1);
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return std::string(target.substr(0, colon)) + ":///" + std::string(rest);
    }
    return "passthrough:///" + std::string(target);
  }
  std::string scheme(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  return scheme + "://" + std::string(host) + "/" + std::string(path);
}

}  // namespace sentrel::link::dispatcher
