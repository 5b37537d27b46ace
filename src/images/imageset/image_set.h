// The image set: the location's catalogue of Postgres container images that
// the server may provision clusters with, keyed by image type (the
// normalised flavour: "postgres", "quon", "korrin").
//
// Image discovery builds a new set per pass by merging registry tags
// (`UpdateFromRepositoryTags`), compares it with the stored one and keeps it
// in a ConfigMap as the text of `Marshal`: YAML, gzip-compressed, base64.
// Operators may also supply sets as YAML files (`ParseImagesetFromFile`).
//
// An ImageSet is a value with no lock of its own: one task at a time may
// change it; a set handed to other tasks must no longer be changed.
// `Equals` does not reorder the lists it compares.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "images/imageset/image.h"
#include "images/imageset/registry.h"

namespace sentrel::images::imageset {

using ImageType = std::string;
// Repository name to its tag names.
using RepositoryTags = std::map<std::string, std::vector<std::string>>;

class ImageSet {
 public:
  std::map<ImageType, std::vector<Image>> images;

  // Appends `image` to the list of `type`, creating the entry.
  void Add(const ImageType& type, Image image);
  // Replaces the image at `position`; throws Error "<type> image type not
  // found" or "index out of range: <position>".
  void UpdateIndex(const ImageType& type, long position, Image image);
  // The position of the first image with these ids, or -1.
  long Index(const ImageType& type, std::string_view repository_id, std::string_view tag_id) const;
  ImageSet Clone() const { return *this; }
  // The same types, and per type the same images once both lists are
  // ordered by tag id, then repository id.
  bool Equals(const ImageSet& other) const;
  std::map<ImageType, FlavorStats> StatsByFlavor() const;

  // Merges the images of the given tags: a tag whose image cannot be built
  // for a reason of the tag itself (an error kind of image.h; a registry
  // answer of 400, 404, 406 or 415 to its manifest, also logged as a warning)
  // is skipped, as is an official image whose operand-set version is not
  // allowed; an image with the tag id and repository id of one already in
  // the set replaces it, any other is appended. Any other failure (401, 403,
  // 429 and server errors among them) throws "failed to fetch image tag:
  // <cause>", keeping what was merged before.
  // Without a registry throws RegistryNilError.
  void UpdateFromRepositoryTags(const Context& ctx, Registry* registry,
                                const RepositoryTags& repositories,
                                const std::vector<std::string>& allowed_operand_set_versions);

  // YAML, gzip, standard base64; throws Error.
  std::string Marshal() const;

  bool operator==(const ImageSet&) const = default;
};

// Reads the text of Marshal into `set`: each image type it holds replaces
// that type's list, others stay; empty input changes nothing. Throws Error
// ("cannot unmarshal into nil imageset", "failed to decode base64: ...",
// "failed to decompress yaml: ...", or the YAML failure).
void UnmarshalImageSet(std::string_view data, ImageSet* set);

// One YAML document of image types to image lists; throws Error. Reads at
// most one byte past 32 MiB and refuses a larger document with "imageset is
// larger than the limit of 33554432 bytes".
ImageSet ParseImageset(std::istream& reader);
// The YAML file at `path` (symbolic links followed); throws Error
// "imageset does not exist at expected path <path>" when it is missing.
ImageSet ParseImagesetFromFile(const std::string& path);

}  // namespace sentrel::images::imageset
