#include "images/imageset/image_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "images/imageset/image_from_tag.h"
#include "log/log.h"

namespace sentrel::images::imageset {
namespace {

// Statuses with which a registry refuses the manifest of one tag, as
// malformed or of a type the request does not accept: Docker's manifest
// types, offered none, answer 400 (a conversion the registry cannot make),
// 404, 406 or 415. Refusals of the credentials or the rate (401, 403, 429)
// and server errors are no fault of the tag and end the merge, so that a
// registry that lets nobody in is never taken for an empty one.
bool RefusedManifestStatus(int status) {
  return status == 400 || status == 404 || status == 406 || status == 415;
}

// A failure of the tag itself, which the merge skips.
bool SkippableFailure(const std::exception& e) {
  for (const std::exception* cur = &e; cur != nullptr; cur = sentrel::internal::Unwrap(*cur)) {
    if (dynamic_cast<const NoRequiredAnnotationsError*>(cur) ||
        dynamic_cast<const InvalidMajorVersionError*>(cur) ||
        dynamic_cast<const InvalidCreateTimeError*>(cur) ||
        dynamic_cast<const InvalidPGFlavorError*>(cur) ||
        dynamic_cast<const InvalidPGVersionInTagName*>(cur)) {
      return true;
    }
    if (auto* http = dynamic_cast<const RegistryHTTPError*>(cur);
        http && RefusedManifestStatus(http->status_code())) {
      return true;
    }
  }
  return false;
}

std::vector<const Image*> SortedByIDs(const std::vector<Image>& list) {
  std::vector<const Image*> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(&i);
  std::stable_sort(out.begin(), out.end(), [](const Image* a, const Image* b) {
    if (a->tag_id != b->tag_id) return a->tag_id < b->tag_id;
    return a->repository_id < b->repository_id;
  });
  return out;
}

}  // namespace

void ImageSet::Add(const ImageType& type, Image image) { images[type].push_back(std::move(image)); }

void ImageSet::UpdateIndex(const ImageType& type, long position, Image image) {
  auto it = images.find(type);
  if (it == images.end()) throw Error(fmt::format("{} image type not found", type));
  if (position < 0 || static_cast<size_t>(position) >= it->second.size()) {
    throw Error(fmt::format("index out of range: {}", position));
  }
  it->second[static_cast<size_t>(position)] = std::move(image);
}

long ImageSet::Index(const ImageType& type, std::string_view repository_id,
                     std::string_view tag_id) const {
  auto it = images.find(type);
  if (it == images.end()) return -1;
  for (size_t i = 0; i < it->second.size(); ++i) {
    const Image& image = it->second[i];
    if (image.tag_id == tag_id && image.repository_id == repository_id) return static_cast<long>(i);
  }
  return -1;
}

bool ImageSet::Equals(const ImageSet& other) const {
  if (images.size() != other.images.size()) return false;
  for (const auto& [type, list] : images) {
    auto it = other.images.find(type);
    if (it == other.images.end() || it->second.size() != list.size()) return false;
    auto a = SortedByIDs(list);
    auto b = SortedByIDs(it->second);
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i]->Equals(*b[i])) return false;
    }
  }
  return true;
}

std::map<ImageType, FlavorStats> ImageSet::StatsByFlavor() const {
  std::map<ImageType, FlavorStats> out;
  for (const auto& [type, list] : images) {
    std::set<std::string> shas, tag_ids;
    for (const auto& image : list) {
      shas.insert(image.sha);
      tag_ids.insert(image.tag_id);
    }
    out[type] = FlavorStats{static_cast<int64_t>(list.size()), static_cast<int64_t>(shas.size()),
                            static_cast<int64_t>(tag_ids.size())};
  }
  return out;
}

void ImageSet::UpdateFromRepositoryTags(const Context& ctx, Registry* registry,
                                        const RepositoryTags& repositories,
                                        const std::vector<std::string>& allowed) {
  if (registry == nullptr) throw RegistryNilError();
  // failure text -> repository -> tags
  std::map<std::string, std::map<std::string, std::vector<std::string>>> skipped;
  std::map<std::string, std::vector<std::string>> invalid_operand_set;
  auto log_summary = [&] {
    log::Debug().Json("skippedImageTags", skipped).Msg("skipped image tags");
    log::Debug()
        .Json("imagesTagsWithInvalidOperandSetVersion", invalid_operand_set)
        .Strs("whitelistedOperandSetVersions", allowed)
        .Msg("images tags with invalid operand set version");
  };
  for (const auto& [repository, tags] : repositories) {
    log::Debug().Msgf("fetching image tags for the repository {}", repository);
    for (const auto& tag : tags) {
      Image image;
      try {
        ctx.ThrowIfDone();
        image = NewImageFromTag(ctx, *registry, repository, tag);
      } catch (const std::exception& e) {
        if (SkippableFailure(e)) {
          // A tag the registry will not serve as asked stays out of every
          // pass until it is pushed again; say so where an operator looks.
          if (auto* http = FindError<RegistryHTTPError>(e)) {
            log::Warn()
                .Err(e)
                .Str("repository", repository)
                .Str("tag", tag)
                .Int("status", http->status_code())
                .Msg("skipped image tag whose manifest the registry refused");
          }
          skipped[e.what()][repository].push_back(tag);
          continue;
        }
        throw Wrap("failed to fetch image tag");
      }
      if (image.is_vtl_official_release && !image.HasCorrespondingOperandSetVersion(allowed)) {
        invalid_operand_set[repository].push_back(tag);
        continue;
      }
      const ImageType type = image.flavor;
      long position = Index(type, image.repository_id, image.tag_id);
      if (position < 0) {
        Add(type, std::move(image));
        continue;
      }
      try {
        UpdateIndex(type, position, std::move(image));
      } catch (const std::exception& e) {
        log::Error()
            .Err(e)
            .Str("imageType", type)
            .Str("tag", tag)
            .Msg("failed to update image set");
      }
    }
  }
  log_summary();
}

}  // namespace sentrel::images::imageset
