#include "platform/kube/meta/bytes.h"

#include "base/text.h"

namespace sentrel::json {

void Codec<platform::kube::meta::Bytes>::Decode(const Json& j, platform::kube::meta::Bytes& out,
                                                const DecodeOptions&, const internal::Path& p) {
  if (j.is_null()) {
    out.data.clear();
    return;
  }
  if (!j.is_string()) internal::TypeMismatch(p, "base64 text", j);
  auto data = sentrel::DecodeBase64(j.get_ref<const std::string&>());
  if (!data) internal::Fail(p, "invalid base64 data");
  out.data = std::move(*data);
}

}  // namespace sentrel::json
