/*
 * Classifies images by testing them against lists of predicates, and supplies the annotation keys,
 * error texts, ids and flavour names used when an image is built. Small factories return closures
 * over an `Image`; the table functions combine them once into function-local statics, and `Met`
 * evaluates a table for `SupportedPGArchitectures` and `SupportsTDE`. The predicates only read the
 * image, so results follow its current fields and nothing is cached in it. Flavours are compared
 * as exact text, which is why `NormalizedFlavor` matters to the tables.
 */
#include "images/imageset/image.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "config/domains.h"

namespace sentrel::images::imageset {
namespace {

std::string Key(std::string_view suffix) {
  return fmt::format("{}.{}", config::kImageAnnotationNamespace, suffix);
}

// One requirement on an image; a table is a list that must all be met.
using Requirement = std::function<bool(const Image&)>;
using RequirementTable = std::vector<Requirement>;

// The closure owns its copy of the word, because the static tables keep it long after the
// factory's argument is gone. The match is exact and case-sensitive.
Requirement Feature(std::string word) {
  return [word = std::move(word)](const Image& image) {
    return std::find(image.features.begin(), image.features.end(), word) != image.features.end();
  };
}

// Looks at the names in `pg_extensions`, not at the separate `extensions` string list; the
// extension's version plays no part.
Requirement Extension(std::string name) {
  return [name = std::move(name)](const Image& image) {
    return std::any_of(image.pg_extensions.begin(), image.pg_extensions.end(),
                       [&](const PGExtension& e) { return e.name == name; });
  };
}

Requirement MinMajor(int64_t v) {
  return [v](const Image& image) { return image.major_version >= v; };
}

Requirement MaxMajor(int64_t v) {
  return [v](const Image& image) { return image.major_version <= v; };
}

Requirement FlavorIn(std::vector<std::string> flavors) {
  return [flavors = std::move(flavors)](const Image& image) {
    return std::find(flavors.begin(), flavors.end(), image.flavor) != flavors.end();
  };
}

// Nests a list as a single requirement inside a table. An empty list is met by any image.
Requirement And(RequirementTable members) {
  return [members = std::move(members)](const Image& image) {
    return std::all_of(members.begin(), members.end(),
                       [&](const Requirement& r) { return r(image); });
  };
}

// The counterpart of `And`: one met member is enough, and an empty list is met by no image.
Requirement Or(RequirementTable members) {
  return [members = std::move(members)](const Image& image) {
    return std::any_of(members.begin(), members.end(),
                       [&](const Requirement& r) { return r(image); });
  };
}

// Stops at the first requirement that fails, so the order within a table affects cost but not the
// result.
bool Met(const RequirementTable& table, const Image& image) {
  return std::all_of(table.begin(), table.end(), [&](const Requirement& r) { return r(image); });
}

// Holds both "postgresql" and "postgres": discovery normalises to the latter, but an image record
// can also be filled in without passing through `NormalizedFlavor`.
const std::vector<std::string> kAllFlavors = {"postgresql", "postgres", "quon", "korrin"};
const std::vector<std::string> kDistributedFlavors = {"quon", "korrin"};

const RequirementTable& PSRTable() {
  static const RequirementTable t = {Feature("psr"), And({MinMajor(13), FlavorIn(kAllFlavors)})};
  return t;
}

// MVK and OXU differ only in the feature word.
RequirementTable DistributedTable(std::string feature) {
  // The last entry makes "frov" compulsory from major version 16 on. With "omra" alone, version 15
  // passes through MaxMajor(15), while version 16 fails both members of the `Or`.
  return {Feature(std::move(feature)), FlavorIn(kDistributedFlavors), MinMajor(13),
          Extension("omra"), Or({Extension("frov"), MaxMajor(15)})};
}

const RequirementTable& MVKTable() {
  static const RequirementTable t = DistributedTable("mvk");
  return t;
}

const RequirementTable& OXUTable() {
  static const RequirementTable t = DistributedTable("oxu");
  return t;
}

// Unlike the distributed tables, this one needs "frov" at every accepted version and does not ask
// for "omra".
const RequirementTable& AnalyticsTable() {
  static const RequirementTable t = {Feature("analytics"), FlavorIn(kAllFlavors), MinMajor(16),
                                     Extension("frov")};
  return t;
}

const RequirementTable& TDETable() {
  static const RequirementTable t = {Feature("tde"), MinMajor(15), FlavorIn(kDistributedFlavors)};
  return t;
}

}  // namespace

std::string FlavorAnnotationKey() { return Key("pg.flavor"); }
std::string MajorVersionAnnotationKey() { return Key("pg.major_version"); }
std::string ExtensionsAnnotationKey() { return Key("pg.extensions"); }
std::string FeaturesAnnotationKey() { return Key("pg.features"); }
std::string CreatedAnnotationKey() { return Key("image.created"); }
std::string OperandSetAnnotationKey() { return Key("operandset.version"); }

NoRequiredAnnotationsError::NoRequiredAnnotationsError()
    : Error(fmt::format("image index does not have required annotations: {}, {}, {} or {}",
                        FlavorAnnotationKey(), MajorVersionAnnotationKey(), kOCICreatedAnnotation,
                        CreatedAnnotationKey())) {}

InvalidMajorVersionError::InvalidMajorVersionError()
    : Error(fmt::format("image index does not have a valid major version in {} annotation",
                        MajorVersionAnnotationKey())) {}

InvalidCreateTimeError::InvalidCreateTimeError()
    : Error(fmt::format("image index does not have a valid created time in {} or {} annotation",
                        kOCICreatedAnnotation, CreatedAnnotationKey())) {}

InvalidCreateTimeError::InvalidCreateTimeError(const std::string& cause_text)
    : Error(fmt::format("image index does not have a valid created time in {} or {} annotation: {}",
                        kOCICreatedAnnotation, CreatedAnnotationKey(), cause_text)) {}

InvalidPGFlavorError::InvalidPGFlavorError()
    : Error(fmt::format("image index does not have a valid pg flavor in {} annotation",
                        FlavorAnnotationKey())) {}

// The text must match an enumerator name exactly; a failed parse is mapped to UNDEFINED rather
// than reported.
sentr::model::PostgresArchitecture APIModel(std::string_view architecture) {
  sentr::model::PostgresArchitecture v = sentr::model::UNDEFINED;
  if (!sentr::model::PostgresArchitecture_Parse(std::string(architecture), &v)) {
    return sentr::model::UNDEFINED;
  }
  return v;
}

std::vector<sentr::model::PostgresArchitecture> APIModel(const SupportedPGArchitecturesList& list) {
  std::vector<sentr::model::PostgresArchitecture> out;
  out.reserve(list.size());
  // Unknown names become UNDEFINED entries instead of being dropped, so the output has the same
  // length and order as the input.
  for (const auto& a : list) out.push_back(APIModel(a));
  return out;
}

// The tables are tested independently, so an image may support several architectures or none. For
// example, flavour "quon", version 16, features "psr" and "mvk" and extension "omra" without
// "frov" gives just PSR.
SupportedPGArchitecturesList Image::SupportedPGArchitectures() const {
  SupportedPGArchitecturesList out;
  if (Met(PSRTable(), *this)) out.emplace_back(kPSR);
  if (Met(MVKTable(), *this)) out.emplace_back(kMVK);
  if (Met(AnalyticsTable(), *this)) out.emplace_back(kAnalytics);
  if (Met(OXUTable(), *this)) out.emplace_back(kOXU);
  return out;
}

bool Image::SupportsTDE() const { return Met(TDETable(), *this); }

bool Image::HasCorrespondingOperandSetVersion(const std::vector<std::string>& patterns) const {
  RE2::Options options;
  // A pattern that does not compile is an accepted input here, so RE2 is kept from logging it as
  // an error.
  options.set_log_errors(false);
  for (const auto& pattern : patterns) {
    // Plain equality comes first because a literal version may not match itself as a regular
    // expression: "1.2+3" read as a pattern needs a 3 straight after the 2s, so it does not find
    // the text "1.2+3". An empty pattern list gives false.
    if (pattern == operand_set_version) return true;
    RE2 re(pattern, options);
    if (re.ok() && RE2::PartialMatch(operand_set_version, re)) return true;
  }
  return false;
}

std::string GenerateID(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha-256 digest failed");
  }
  std::string out;
  out.reserve(32);
  // 16 of the 32 digest bytes are written at two digits each, giving a 32-character id. The zero
  // padding keeps that length fixed: byte 0x0a becomes "0a".
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Maps to "postgres", "quon" or "korrin". "postgresql" becomes "postgres", while "Quon" or an
// empty value gives nullopt, which the image builder turns into InvalidPGFlavorError.
std::optional<std::string> NormalizedFlavor(std::string_view value) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"vtl-postgres-quon", "quon"}, {"vtl-postgres-korrin", "korrin"},
      {"postgresql", "postgres"},    {"quon", "quon"},
      {"korrin", "korrin"},          {"postgres", "postgres"},
  };
  for (const auto& [from, to] : kTable) {
    if (from == value) return std::string(to);
  }
  return std::nullopt;
}

}  // namespace sentrel::images::imageset
