#include "platform/kube/meta/duration.h"

namespace sentrel::json {

void Codec<platform::kube::meta::Duration>::Decode(const Json& j,
                                                   platform::kube::meta::Duration& out,
                                                   const DecodeOptions&, const internal::Path& p) {
  if (j.is_null()) {
    out = {};
    return;
  }
  if (!j.is_string()) internal::TypeMismatch(p, "duration text", j);
  try {
    out.duration = ParseDuration(j.get_ref<const std::string&>());
  } catch (const DurationParseError& e) {
    internal::Fail(p, e.what());
  }
}

}  // namespace sentrel::json
