// Fuzz target of the version texts servers, images and extensions report.
#include <set>
#include <string>

#include "db/inspect/version.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"

namespace sentrel::fuzz {

int FuzzVersion(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);

  std::string semver = db::inspect::SemVer(text);
  SENTREL_FUZZ_CHECK(semver == "unknown" || text.substr(11).starts_with(semver),
                     "the semantic version is a prefix of the banner's release");
  std::string_view flavor = db::inspect::Flavor(text);
  SENTREL_FUZZ_CHECK(flavor == db::inspect::kFlavorQuon || flavor == db::inspect::kFlavorKorrin ||
                         flavor == db::inspect::kFlavorPostgres,
                     "the flavour is one of three");

  try {
    db::inspect::PgVersion v = db::inspect::ParsePostgresVersion(text);
    std::string printed = db::inspect::String(v);
    SENTREL_FUZZ_CHECK(db::inspect::String(db::inspect::ParsePostgresVersion(printed)) == printed,
                       "a printed version parses to itself");
    auto variants = db::inspect::GetVersionVariants(v);
    SENTREL_FUZZ_CHECK(!variants.empty() && variants[0] == std::to_string(v.major),
                       "the major number is the first variant");
    SENTREL_FUZZ_CHECK(
        std::set<std::string>(variants.begin(), variants.end()).size() == variants.size(),
        "variants hold no duplicates");
  } catch (const db::inspect::PgVersionError&) {
  }

  std::string from_image = db::inspect::FromImage(text);
  if (!from_image.empty()) {
    SENTREL_FUZZ_CHECK(
        db::inspect::String(db::inspect::ParsePostgresVersion(from_image)) == from_image,
        "an image's version parses to itself");
  }

  size_t nl = text.find('\n');
  db::inspect::ExtensionVersion a = db::inspect::NewVersion(text.substr(0, nl));
  db::inspect::ExtensionVersion b =
      db::inspect::NewVersion(nl == std::string_view::npos ? "" : text.substr(nl + 1));
  SENTREL_FUZZ_CHECK(a.str_components.size() == a.int_components.size(), "one number per part");
  SENTREL_FUZZ_CHECK(a.Compare(&a) == 0, "a version equals itself");
  SENTREL_FUZZ_CHECK(a.Compare(&b) == -b.Compare(&a), "comparison is antisymmetric");
  return 0;
}

}  // namespace sentrel::fuzz
