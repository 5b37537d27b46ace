// The ImageCatalog and ClusterImageCatalog kinds of the Postgres operator's
// API group: catalogs that map a Postgres major version to an operand image.
// A Cluster names its catalog by kind and name in `imageCatalogRef`. Carried
// and applied as JSON like the other kinds of the group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::postgres {

struct CatalogImage {
  std::string image;
  int64_t major = 0;

  bool operator==(const CatalogImage&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"image", &CatalogImage::image},
      json::Field{"major", &CatalogImage::major},
  };
};

struct ImageCatalogSpec {
  // Written as null when absent.
  std::optional<std::vector<CatalogImage>> images;

  // The image of the first entry for `major`, or nullopt.
  std::optional<std::string> FindImageForMajor(int64_t major) const;

  bool operator==(const ImageCatalogSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"images", &ImageCatalogSpec::images},
  };
};

struct ImageCatalog {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ImageCatalogSpec spec;

  const ImageCatalogSpec& GetSpec() const { return spec; }

  bool operator==(const ImageCatalog&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ImageCatalog::type_meta, json::kInline},
      json::Field{"metadata", &ImageCatalog::metadata},
      json::Field{"spec", &ImageCatalog::spec},
  };
};

struct ImageCatalogList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ImageCatalog>> items;

  bool operator==(const ImageCatalogList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ImageCatalogList::type_meta, json::kInline},
      json::Field{"metadata", &ImageCatalogList::metadata},
      json::Field{"items", &ImageCatalogList::items},
  };
};

struct ClusterImageCatalog {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  ImageCatalogSpec spec;

  const ImageCatalogSpec& GetSpec() const { return spec; }

  bool operator==(const ClusterImageCatalog&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterImageCatalog::type_meta, json::kInline},
      json::Field{"metadata", &ClusterImageCatalog::metadata},
      json::Field{"spec", &ClusterImageCatalog::spec},
  };
};

struct ClusterImageCatalogList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::optional<std::vector<ClusterImageCatalog>> items;

  bool operator==(const ClusterImageCatalogList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ClusterImageCatalogList::type_meta, json::kInline},
      json::Field{"metadata", &ClusterImageCatalogList::metadata},
      json::Field{"items", &ClusterImageCatalogList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ImageCatalog);
SENTREL_DECLARE_KIND_CODEC(ImageCatalogList);
SENTREL_DECLARE_KIND_CODEC(ClusterImageCatalog);
SENTREL_DECLARE_KIND_CODEC(ClusterImageCatalogList);

}  // namespace sentrel::apis::postgres
