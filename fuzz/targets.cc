#include "fuzz/targets.h"

namespace sentrel::fuzz {

std::span<const Target> Targets() {
  static constexpr Target kTargets[] = {
      {"config_loader", FuzzConfigLoader},
      {"config_codec", FuzzConfigCodec},
      {"kube_codec", FuzzKubeCodec},
      {"tnsnames", FuzzTnsNames},
      {"onprem_csv", FuzzOnpremCsv},
      {"imageset", FuzzImageSet},
      {"admission_review", FuzzAdmissionReview},
      {"dsn", FuzzDsn},
      {"settings_text", FuzzSettingsText},
      {"quantity", FuzzQuantity},
      {"label_selector", FuzzLabelSelector},
      {"duration", FuzzDuration},
      {"rfc3339", FuzzRfc3339},
  };
  return kTargets;
}

}  // namespace sentrel::fuzz
