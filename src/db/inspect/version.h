// Version texts the agent reads from servers, images and extensions, in the
// fixed, comparable forms the rest of the system shares:
//   - the server banner of `SELECT version()`: `SemVer` and `Flavor`;
//   - Postgres version numbers ("16", "16.2-3", image tags): `PgVersion`
//     with `ParsePostgresVersion`, `String`, `GetVersionVariants`, `FromImage`;
//   - dotted extension versions: `ExtensionVersion` with `NewVersion` and
//     `Compare`.
// Every operation is a pure function: no state, no logging, safe from any
// thread. The parsers scan their input once, without backtracking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sentrel::db::inspect {

// Server flavours named by the banner.
inline constexpr std::string_view kFlavorQuon = "QUON";
inline constexpr std::string_view kFlavorKorrin = "Korrin";
inline constexpr std::string_view kFlavorPostgres = "Postgres";

// The release numbers that lead the banner ("16.2", "9.6.24", "16" of
// "PostgreSQL 16beta1 on ..."); "unknown" unless the banner begins with
// "PostgreSQL", one blank and a digit.
std::string SemVer(std::string_view banner);

// kFlavorQuon or kFlavorKorrin when the banner's first line begins with
// "PostgreSQL" and names that server further on; kFlavorPostgres otherwise.
std::string_view Flavor(std::string_view banner);

// A version number: major, then optionally ".minor", ".patch" and "-suffix".
struct PgVersion {
  int64_t major = 0;
  std::optional<int64_t> minor;  // absent, not zero, without a minor part
  std::optional<int64_t> patch;
  std::string suffix;  // empty when there is none

  bool operator==(const PgVersion&) const = default;
};

class PgVersionError : public Error {
 public:
  using Error::Error;
};

// Reads the longest leading "major[.minor][.patch][-suffix]" of `text`; the
// rest is ignored, and the suffix runs to the end of the line. Throws
// PgVersionError "invalid version format: <text>" when `text` does not begin
// with a digit, "invalid major|minor|patch version: <digits>" when a number
// does not fit 64 bits.
PgVersion ParsePostgresVersion(std::string_view text);

// "16", "16.2", "16.2.3", each with "-suffix" when there is one; a patch
// without a minor is not printed. Empty for an absent version.
std::string String(const std::optional<PgVersion>& v);

// The texts a stored version may be matched by, shortest first, without
// duplicates: 16, 16-s (no minor), 16.2, 16.2-s (no patch), 16.2.3, 16.2.3-s.
std::vector<std::string> GetVersionVariants(const std::optional<PgVersion>& v);

// The version of a container image reference's tag ("repo/pg:16.2-3@sha256:..."
// gives "16.2-3"); empty when the tag does not parse, when the reference has
// no tag ("latest") or only a digest.
std::string FromImage(std::string_view image_url);

// A dotted extension version, compared part by part numerically.
struct ExtensionVersion {
  std::string fullversion;                  // the input ("0.0.0" for empty input)
  std::vector<std::string> str_components;  // parts split on ".", trimmed
  std::vector<int64_t> int_components;      // first digit run of each part, 0 without

  // 1 when this version is the lower (older) one, -1 when it is the higher,
  // 0 when equal over the shorter list of parts (7.2 equals 7.2.1). Null
  // counts as "0.0.0". Older than a threshold: `v.Compare(&min) > 0`.
  int Compare(const ExtensionVersion* other) const;
};

// Never fails; empty text reads as "0.0.0".
ExtensionVersion NewVersion(std::string_view version);

// `v->Compare(other)` that also takes a null receiver (as "0.0.0").
int Compare(const ExtensionVersion* v, const ExtensionVersion* other);

}  // namespace sentrel::db::inspect
