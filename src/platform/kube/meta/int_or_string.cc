#include "platform/kube/meta/int_or_string.h"

namespace sentrel::json {

void Codec<platform::kube::meta::IntOrString>::Decode(const Json& j,
                                                      platform::kube::meta::IntOrString& out,
                                                      const DecodeOptions& o,
                                                      const internal::Path& p) {
  if (j.is_null()) return;
  if (j.is_string()) {
    out = platform::kube::meta::IntOrString(j.get<std::string>());
    return;
  }
  if (!j.is_number_integer()) internal::TypeMismatch(p, "integer or string", j);
  int32_t v = 0;
  Codec<int32_t>::Decode(j, v, o, p);
  out = platform::kube::meta::IntOrString(v);
}

}  // namespace sentrel::json
