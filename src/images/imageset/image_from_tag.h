// Building one image of the set from a registry tag and its OCI image index.
//
// The index's annotations give the flavour, the major version, the creation
// time, the extensions, the features, the base image, the vendor and the
// operand-set version; the tag gives the version, the digest and the ids.
// Failures are the typed errors of image.h (which a merge skips) or the
// registry's own; a bad extensions annotation only logs and leaves the image
// without extensions.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "images/imageset/image.h"
#include "images/imageset/registry.h"

namespace sentrel::images::imageset {

// The image of `details` (tag, digest, repository) and its index; throws the
// errors of image.h.
Image NewImage(const Context& ctx, std::string_view registry_url, const TagDetails& details,
               const ImageIndex& index);

// Checks the tag's version prefix (InvalidPGVersionInTagName, before the
// registry is asked), reads the tag from `registry` ("failed to get tag
// details: <cause>") and builds its image.
Image NewImageFromTag(const Context& ctx, Registry& registry, std::string_view repository,
                      std::string_view tag);

}  // namespace sentrel::images::imageset
