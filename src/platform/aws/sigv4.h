// Signature Version 4 of AWS requests: the canonical request, the string to
// sign and the Authorization header, computed with OpenSSL's SHA-256 and
// HMAC.
//
// `Sign` adds the headers it signs to the request ("host", "x-amz-date",
// "x-amz-security-token" with temporary credentials, "x-amz-content-sha256"
// when asked) and then "authorization". Every header the request carries is
// signed. The secret key never leaves this file's computations: neither it
// nor the derived key appears in any text a caller can see.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/aws/credentials.h"
#include "platform/http/client.h"

namespace sentrel::platform::aws {

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data);
// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);
// RFC 3986 escape of everything except unreserved characters; "/" kept when
// `keep_slash`.
std::string UriEncode(std::string_view text, bool keep_slash);
// "20150830T123600Z".
std::string AmzDate(std::chrono::system_clock::time_point t);

struct SigningParams {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  // S3 wants the payload hash as a header of its own.
  bool content_sha256_header = false;
};

// Signs `request` in place for `creds`.
void Sign(http::ClientRequest& request, const Credentials& creds, const SigningParams& params);

// The key of one day, region and service (exposed for the published
// derivation example).
std::string DeriveSigningKey(std::string_view secret, std::string_view date,
                             std::string_view region, std::string_view service);

}  // namespace sentrel::platform::aws
