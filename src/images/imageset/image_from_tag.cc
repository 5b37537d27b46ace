/*
 * Builds an `Image` from a registry tag and the annotations of its index. `NewImageFromTag` checks
 * the tag name, fetches the tag and passes its details and index to `NewImage`. That fills the
 * fields known from the tag, then reads the rest through `WrappedImageIndex`, whose accessors
 * throw on unusable values. Required keys are checked for presence before their values are parsed,
 * and a failure to read the extensions is the one accessor error caught here.
 */
#include "images/imageset/image_from_tag.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "log/log.h"

namespace sentrel::images::imageset {
namespace {

// A decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    // The sign is taken off by hand because `std::from_chars` does not accept a leading '+', and
    // the magnitude is parsed as unsigned.
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty string, a lone sign, spaces and forms such as "16.2", which `std::from_chars`
  // alone would read up to the dot.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and rejected without one.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow for the smallest value, whose magnitude
  // 2^63 has no positive int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// 16 to 99 in the first two characters.
bool HasSupportedVersionPrefix(std::string_view tag) {
  if (tag.size() < 2) return false;
  char a = tag[0], b = tag[1];
  // A leading 1 needs a second digit of 6 to 9, so "16.2" passes and "15.4" does not; text after
  // the second character is not looked at.
  if (a == '1') return b >= '6' && b <= '9';
  return a >= '2' && a <= '9' && b >= '0' && b <= '9';
}

// Read access to the facts of an image index, one accessor per fact.
class WrappedImageIndex {
 public:
  // Keeps a reference, and `Value` returns views into the same index, so the index must outlive
  // this object and any view not yet copied.
  explicit WrappedImageIndex(const ImageIndex& index) : index_(index) {}

  // Tests presence only. A key with an empty value passes here and is rejected later by its
  // accessor with a more specific error.
  bool HasRequiredAnnotations() const {
    return Has(FlavorAnnotationKey()) && Has(MajorVersionAnnotationKey()) &&
           (Has(kOCICreatedAnnotation) || Has(CreatedAnnotationKey()));
  }

  std::string PGFlavor() const {
    auto flavor = NormalizedFlavor(Value(FlavorAnnotationKey()));
    if (!flavor || Trim(*flavor, " ").empty()) throw InvalidPGFlavorError();
    return *flavor;
  }

  int64_t PGMajorVersion() const {
    auto v = ParseDecimal(Value(MajorVersionAnnotationKey()));
    if (!v) throw InvalidMajorVersionError();
    return *v;
  }

  Timestamp CreateTime() const {
    std::string_view text = Trim(Value(CreatedAnnotationKey()), " ");
    // The namespaced creation time wins; the OCI one is used when the first is absent or blank. A
    // malformed first value is not replaced by the second but throws.
    if (text.empty()) text = Trim(Value(kOCICreatedAnnotation), " ");
    if (text.empty()) throw InvalidCreateTimeError();
    auto t = Timestamp::ParseRFC3339(text);
    if (!t) {
      throw InvalidCreateTimeError(
          fmt::format("parsing time {} as RFC 3339: cannot parse", Quote(text)));
    }
    return *t;
  }

  // Absent key: none. Throws with the decoding failure's text.
  std::vector<PGExtension> PGExtensions() const {
    auto it = index_.annotations.find(ExtensionsAnnotationKey());
    if (it == index_.annotations.end()) return {};
    auto decoded = DecodeBase64(it->second);
    if (!decoded) {
      throw Error("error decoding base64 containing pg extensions: illegal base64 data");
    }
    try {
      return json::Decode<std::vector<PGExtension>>(json::Json::parse(*decoded));
    } catch (const std::exception& e) {
      throw Error(fmt::format("error unmarshalling json containing pg extensions: {}", e.what()));
    }
  }

  std::vector<std::string> Features() const {
    std::vector<std::string> out;
    std::string_view value = Value(FeaturesAnnotationKey());
    // Without this return, an absent or empty annotation would yield one empty feature, since the
    // loop below emits a piece before it looks for the end.
    if (value.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // For the last piece `comma` is npos and `substr` clamps the huge length to the end. "psr,
      // mvk" gives "psr" and "mvk".
      out.emplace_back(TrimSpace(value.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }

  std::vector<std::string> PlatformArchitecture() const {
    std::vector<std::string> out;
    for (const auto& m : index_.manifests) {
      // Entries without a real platform are left out, as an index may also list manifests that are
      // not runnable images. "arm64" is stored as "ARM64".
      if (!m.platform || m.platform->architecture == "unknown") continue;
      out.push_back(AsciiUpper(m.platform->architecture));
    }
    return out;
  }

  bool Has(const std::string& key) const { return index_.annotations.count(key) != 0; }
  // Absent and empty look the same to callers; use `Has` where the difference matters.
  std::string_view Value(const std::string& key) const {
    auto it = index_.annotations.find(key);
    return it == index_.annotations.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  const ImageIndex& index_;
};

}  // namespace

Image NewImage(const Context& ctx, std::string_view registry_url, const TagDetails& details,
               const ImageIndex& index) {
  Image image;
  image.architecture = "all";
  image.is_auto_discovered = true;
  image.version = details.tag_name;
  image.tag = details.tag_name;
  image.sha = details.content_digest;
  image.url = fmt::format("{}/{}", registry_url, details.repository_name);
  image.repository_name = details.repository_name;
  // The id covers tag and digest, so a tag pushed again with new content gets a new `tag_id`,
  // while `repository_id` stays the same.
  image.tag_id = GenerateID(details.tag_name + "@" + details.content_digest);
  image.repository_id = GenerateID(details.repository_name);

  WrappedImageIndex wrapped(index);
  // Must come before the accessors, or a missing key would be reported as an invalid value.
  if (!wrapped.HasRequiredAnnotations()) throw NoRequiredAnnotationsError();
  image.flavor = wrapped.PGFlavor();
  image.major_version = wrapped.PGMajorVersion();
  image.create_time = wrapped.CreateTime();
  if (std::string_view tag = wrapped.Value(kOCITagAnnotation); !tag.empty()) {
    // Replaces the version taken from the tag name above; `image.tag` keeps the name used in the
    // registry.
    image.version = std::string(tag);
  }
  try {
    image.pg_extensions = wrapped.PGExtensions();
  } catch (const std::exception& e) {
    // The image stays usable without extensions, but it then fails the architecture tables that
    // require one.
    log::Error().Err(e).Msgf("failed to read pg extensions from annotations for {}:{}",
                             details.repository_name, details.tag_name);
    image.pg_extensions.clear();
  }
  image.base_image = std::string(wrapped.Value(kOCIBaseNameAnnotation));
  image.is_vtl_official_release = wrapped.Value(kOCIVendorAnnotation) == kOfficialVendor;
  image.platform_architectures = wrapped.PlatformArchitecture();
  image.features = wrapped.Features();
  image.operand_set_version = std::string(wrapped.Value(OperandSetAnnotationKey()));
  return image;
}

Image NewImageFromTag(const Context& ctx, Registry& registry, std::string_view repository,
                      std::string_view tag) {
  // Checked first so that tags with other names cost no registry request.
  if (!HasSupportedVersionPrefix(tag)) throw InvalidPGVersionInTagName();
  Tag t;
  try {
    t = registry.GetTag(ctx, repository, tag);
  } catch (const std::exception&) {
    // Thrown inside the handler so the registry's error stays attached as the cause; the merge
    // walks the causes to decide whether to skip the tag. Errors from `NewImage` below pass
    // through unwrapped.
    throw Wrap("failed to get tag details");
  }
  return NewImage(ctx, registry.RegistryURL(), t.details, t.index);
}

}  // namespace sentrel::images::imageset
