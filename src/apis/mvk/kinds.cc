// The small operations of the cleanup and image catalog kinds.
#include "apis/mvk/cleanup.h"
#include "apis/mvk/image_catalog.h"

namespace sentrel::apis::mvk {

void MVKGroupCleanup::SetPhase(std::string_view phase) {
  if (!phase.empty()) status.phase = phase;
}

std::optional<std::string> ImageCatalogSpec::FindImageForMajor(int64_t major) const {
  if (!mvk_images) return std::nullopt;
  for (const auto& image : *mvk_images)
    if (image.major == major) return image.image;
  return std::nullopt;
}

}  // namespace sentrel::apis::mvk
