/*
 * Defines the JSON codecs of two catalog kinds and finds the image for a major version by scanning
 * the list in order.
 */
#include "apis/postgres/image_catalog.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(ImageCatalog)
SENTREL_DEFINE_KIND_CODEC(ImageCatalogList)

std::optional<std::string> ImageCatalogSpec::FindImageForMajor(int64_t major) const {
  // An absent list gives the same result as a list without the major.
  if (!images) return std::nullopt;
  for (const auto& entry : *images)
    if (entry.major == major) return entry.image;
  return std::nullopt;
}

}  // namespace sentrel::apis::postgres
