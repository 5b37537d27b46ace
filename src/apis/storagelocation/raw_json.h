// A holder of an arbitrary JSON value kept as the compact text it was read
// as (object members in the order they came). It is written back as that
// same value; a holder without text is written as null, and a JSON null read
// into it leaves it without text.
#pragma once

#include <string>

#include "base/json_codec.h"

namespace sentrel::apis::storagelocation {

struct RawJson {
  std::string raw;
  bool operator==(const RawJson&) const = default;
};

}  // namespace sentrel::apis::storagelocation

namespace sentrel::json {

template <>
struct Codec<apis::storagelocation::RawJson> {
  static Json Encode(const apis::storagelocation::RawJson& v) {
    if (v.raw.empty()) return Json(nullptr);
    return Json::parse(v.raw);
  }
  static bool IsEmpty(const apis::storagelocation::RawJson& v) { return v.raw.empty(); }
  static void Decode(const Json& j, apis::storagelocation::RawJson& out, const DecodeOptions&,
                     const internal::Path&) {
    if (j.is_null()) {
      out.raw.clear();
      return;
    }
    out.raw = j.dump();
  }
};

}  // namespace sentrel::json
