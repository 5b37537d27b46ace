/*
 * Converts raw bytes to and from padded base64 text. Encoding packs three bytes into a 24-bit
 * value and emits four six-bit digits; decoding reverses this through Sextet. The JSON decoder
 * runs DecodeBase64 on a string value and reports bad text with its field path, while null clears
 * the bytes.
 */
#include "apis/meta/bytes.h"

namespace sentrel::apis::meta {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i, instead of subtracting from the unsigned size, keeps inputs shorter than two
  // bytes from wrapping around.
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts stop bytes above 127 from sign-extending over the other bits where char is
    // signed.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Line breaks are already gone, so they don't count here; empty text passes and decodes to no
  // bytes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only in the final group; elsewhere '=' reaches Sextet and fails. "TQ==" gives
    // pad 2, digits 19 and 16, and the single byte 77.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int s = Sextet(clean[i + k]);
      if (s < 0) return std::nullopt;
      v |= static_cast<uint32_t>(s) << (18 - 6 * k);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace sentrel::apis::meta

namespace sentrel::json {

void Codec<apis::meta::Bytes>::Decode(const Json& j, apis::meta::Bytes& out, const DecodeOptions&,
                                      const internal::Path& p) {
  if (j.is_null()) {
    out.data.clear();
    return;
  }
  if (!j.is_string()) internal::TypeMismatch(p, "base64 text", j);
  auto data = apis::meta::DecodeBase64(j.get_ref<const std::string&>());
  if (!data) internal::Fail(p, "invalid base64 data");
  out.data = std::move(*data);
}

}  // namespace sentrel::json
