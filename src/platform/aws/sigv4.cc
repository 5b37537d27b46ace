#include "platform/aws/sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "base/error.h"

namespace sentrel::platform::aws {
namespace {

struct SigV4Url {
  std::string host;  // with a port that is not the scheme's default
  std::string path;
  std::string query;
};

SigV4Url SplitSigV4Url(std::string_view url) {
  SigV4Url out;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) throw Error("aws request url has no scheme");
  std::string_view rest = url.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  out.host = std::string(rest.substr(0, slash));
  if (size_t at = out.host.rfind('@'); at != std::string::npos) out.host.erase(0, at + 1);
  bool https = url.substr(0, scheme) == "https";
  if ((https && out.host.ends_with(":443")) || (!https && out.host.ends_with(":80"))) {
    out.host.erase(out.host.rfind(':'));
  }
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  size_t q = tail.find('?');
  out.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(tail.substr(q + 1));
  if (out.path.empty()) out.path = "/";
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string TrimSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query's parameters decoded, encoded again the one way SigV4 wants and
// sorted by name, then value.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name = PercentDecode(part.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1), true);
    params.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha-256 failed");
  }
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    throw Error("hmac-sha-256 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y%m%dT%H%M%SZ}", secs);
}

std::string DeriveSigningKey(std::string_view secret, std::string_view date,
                             std::string_view region, std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

void Sign(http::ClientRequest& request, const Credentials& creds, const SigningParams& params) {
  SigV4Url url = SplitSigV4Url(request.url);
  const std::string amz_date = AmzDate(params.time);
  const std::string date = amz_date.substr(0, 8);
  const std::string payload_hash = Sha256Hex(request.body);

  // Drop any earlier signing headers, so that signing again replaces them.
  std::erase_if(request.headers, [](const auto& h) {
    std::string n = Lower(h.first);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token" ||
           n == "host" || n == "x-amz-content-sha256";
  });
  request.headers.emplace_back("Host", url.host);
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (params.content_sha256_header)
    request.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
  if (!creds.session_token.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", creds.session_token);
  }

  std::map<std::string, std::string> canonical_headers;
  for (const auto& [name, value] : request.headers) {
    std::string& v = canonical_headers[Lower(name)];
    if (!v.empty()) v += ',';
    v += TrimSpaces(value);
  }
  std::string header_block, signed_headers;
  for (const auto& [name, value] : canonical_headers) {
    header_block += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // S3 paths are signed as sent; other services sign the sent path encoded once more.
  std::string path = params.service == "s3" ? url.path : UriEncode(url.path, true);
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, CanonicalQuery(url.query),
                  header_block, signed_headers, payload_hash);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
  std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, Sha256Hex(canonical));
  std::string signature = HexEncode(HmacSha256(
      DeriveSigningKey(creds.secret_access_key, date, params.region, params.service), to_sign));
  request.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  creds.access_key_id, scope, signed_headers, signature));
}

}  // namespace sentrel::platform::aws
