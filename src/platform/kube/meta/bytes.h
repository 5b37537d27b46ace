// Binary data in Kubernetes objects (a Secret's `data`, a ConfigMap's
// `binaryData`), held decoded and written as standard base64 with padding.
//
// Decoding is strict like the API server's: only the standard alphabet with
// correct padding (line breaks are ignored); anything else fails naming the
// key. An empty value is "empty" for `json::kOmitEmpty`, as a byte slice is
// for the peers' encoders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/text.h"

namespace sentrel::platform::kube::meta {

struct Bytes {
  std::string data;

  bool operator==(const Bytes&) const = default;
};

// nullopt when `text` is not valid standard base64.

}  // namespace sentrel::platform::kube::meta

namespace sentrel::json {

template <>
struct Codec<platform::kube::meta::Bytes> {
  static Json Encode(const platform::kube::meta::Bytes& v) { return sentrel::EncodeBase64(v.data); }
  static bool IsEmpty(const platform::kube::meta::Bytes& v) { return v.data.empty(); }
  static void Decode(const Json& j, platform::kube::meta::Bytes& out, const DecodeOptions& o,
                     const internal::Path& p);
};

}  // namespace sentrel::json
