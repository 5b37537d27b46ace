// One Postgres container image of the location's image set, and the tables
// that classify it.
//
// An `Image` is a plain record: image discovery builds it from a registry
// tag (image_from_tag.h), operators may supply it in YAML files, and the
// location capabilities turn it into the protocol's image metadata. Its
// YAML keys are declared in `kFields` (every key but `majorVersion` and
// `tagid` is left out when empty).
//
// Classification: an image supports a cluster architecture (PSR, MVK,
// ANALYTICS, OXU) when it meets every requirement of that architecture's
// table (features, flavour, major version, extensions), and transparent
// data encryption likewise. The tables are constants.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "images/imageset/timestamp.h"
#include "sentr/model/architecture.pb.h"

namespace sentrel::images::imageset {

// The full annotation keys read from an image's OCI index.
std::string FlavorAnnotationKey();        // <namespace>.pg.flavor
std::string MajorVersionAnnotationKey();  // <namespace>.pg.major_version
std::string ExtensionsAnnotationKey();    // <namespace>.pg.extensions
std::string FeaturesAnnotationKey();      // <namespace>.pg.features
std::string CreatedAnnotationKey();       // <namespace>.image.created
std::string OperandSetAnnotationKey();    // <namespace>.operandset.version
inline constexpr const char* kOCICreatedAnnotation = "org.opencontainers.image.created";
inline constexpr const char* kOCITagAnnotation = "org.opencontainers.image.tag";
inline constexpr const char* kOCIBaseNameAnnotation = "org.opencontainers.image.base.name";
inline constexpr const char* kOCIVendorAnnotation = "org.opencontainers.image.vendor";
// The vendor value of images released by the maker.
inline constexpr const char* kOfficialVendor = "Vantorel";

// ---- errors of building an image from a tag ---------------------------------------------------

class NoRequiredAnnotationsError : public Error {
 public:
  NoRequiredAnnotationsError();
};

class InvalidMajorVersionError : public Error {
 public:
  InvalidMajorVersionError();
};

// With or without the parse failure that caused it.
class InvalidCreateTimeError : public Error {
 public:
  InvalidCreateTimeError();
  explicit InvalidCreateTimeError(const std::string& cause_text);
};

class InvalidPGFlavorError : public Error {
 public:
  InvalidPGFlavorError();
};

// The tag name does not start with a major version of 16 to 99.
class InvalidPGVersionInTagName : public Error {
 public:
  InvalidPGVersionInTagName() : Error("tag is not prefixed with a valid pg version") {}
};

// A merge without a registry.
class RegistryNilError : public Error {
 public:
  RegistryNilError() : Error("registry is nil") {}
};

// ---- records ----------------------------------------------------------------------------------

struct PGExtension {
  std::string name;
  std::string description;
  std::string version;
  bool is_vtl_official_release = false;

  bool operator==(const PGExtension&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"name", &PGExtension::name, json::kAlways},
      json::Field{"description", &PGExtension::description, json::kOmitEmpty},
      json::Field{"version", &PGExtension::version, json::kOmitEmpty},
      json::Field{"is_vtl_official_release", &PGExtension::is_vtl_official_release,
                  json::kOmitEmpty},
  };
};

// "PSR", "MVK", "ANALYTICS" or "OXU".
using PGArchitecture = std::string;
using SupportedPGArchitecturesList = std::vector<PGArchitecture>;
inline constexpr const char* kPSR = "PSR";
inline constexpr const char* kMVK = "MVK";
inline constexpr const char* kAnalytics = "ANALYTICS";
inline constexpr const char* kOXU = "OXU";

// The protocol enumerator of the same name; UNDEFINED for any other text.
sentr::model::PostgresArchitecture APIModel(std::string_view architecture);
std::vector<sentr::model::PostgresArchitecture> APIModel(const SupportedPGArchitecturesList& list);

struct Image {
  int64_t major_version = 0;
  std::string version;
  std::string flavor;
  std::string architecture;
  std::string url;
  std::string tag;
  std::string tag_id;
  std::string sha;
  std::vector<std::string> features;
  std::vector<std::string> extensions;
  std::vector<PGExtension> pg_extensions;
  std::string repository_name;
  std::string repository_id;
  std::string repository_description;
  std::optional<Timestamp> create_time;
  std::string base_image;
  bool is_vtl_official_release = false;
  int64_t size = 0;
  std::vector<std::string> platform_architectures;
  bool is_auto_discovered = false;
  std::string operand_set_version;

  // The architectures whose tables the image meets, in the order PSR, MVK,
  // ANALYTICS, OXU.
  SupportedPGArchitecturesList SupportedPGArchitectures() const;
  bool SupportsTDE() const;
  // True when one pattern (a regular expression, searched unanchored)
  // matches `operand_set_version`, or equals it; a pattern that does not
  // compile is only compared.
  bool HasCorrespondingOperandSetVersion(const std::vector<std::string>& patterns) const;
  // Every field, creation time by instant and offset.
  bool Equals(const Image& other) const { return *this == other; }

  bool operator==(const Image&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"majorVersion", &Image::major_version, json::kAlways},
      json::Field{"version", &Image::version, json::kOmitEmpty},
      json::Field{"flavor", &Image::flavor, json::kOmitEmpty},
      json::Field{"architecture", &Image::architecture, json::kOmitEmpty},
      json::Field{"url", &Image::url, json::kOmitEmpty},
      json::Field{"tag", &Image::tag, json::kOmitEmpty},
      json::Field{"tagid", &Image::tag_id, json::kAlways},
      json::Field{"sha", &Image::sha, json::kOmitEmpty},
      json::Field{"features", &Image::features, json::kOmitEmpty},
      json::Field{"extensions", &Image::extensions, json::kOmitEmpty},
      json::Field{"pg_extensions", &Image::pg_extensions, json::kOmitEmpty},
      json::Field{"repository_name", &Image::repository_name, json::kOmitEmpty},
      json::Field{"repository_id", &Image::repository_id, json::kOmitEmpty},
      json::Field{"repository_description", &Image::repository_description, json::kOmitEmpty},
      json::Field{"create_time", &Image::create_time, json::kOmitEmpty},
      json::Field{"base_image", &Image::base_image, json::kOmitEmpty},
      json::Field{"is_vtl_official_release", &Image::is_vtl_official_release, json::kOmitEmpty},
      json::Field{"size", &Image::size, json::kOmitEmpty},
      json::Field{"platform_architectures", &Image::platform_architectures, json::kOmitEmpty},
      json::Field{"is_auto_discovered", &Image::is_auto_discovered, json::kOmitEmpty},
      json::Field{"operand_set_version", &Image::operand_set_version, json::kOmitEmpty},
  };
};

// Counts of one image type.
struct FlavorStats {
  int64_t total = 0;
  int64_t unique_by_sha = 0;
  int64_t unique_by_tag_id = 0;

  bool operator==(const FlavorStats&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"total", &FlavorStats::total},
      json::Field{"uniqueBySHA", &FlavorStats::unique_by_sha},
      json::Field{"uniqueByTagID", &FlavorStats::unique_by_tag_id},
  };
};

// Lower-case hex of the first 16 bytes of the SHA-256 of `text`.
std::string GenerateID(std::string_view text);

// The normalised flavour of an annotation value (exact, case-sensitive
// lookup); nullopt when the value is not in the table.
std::optional<std::string> NormalizedFlavor(std::string_view annotation_value);

}  // namespace sentrel::images::imageset
