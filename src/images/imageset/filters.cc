/*
 * Selects names or tags by regular expression or exact text, and decides when two filters count as
 * the same. An expression is compiled once, when its filter is built, and a bad one throws there,
 * so later filtering only runs the match. Repository filters hold shared pointers to these
 * immutable objects, and comparing two of them goes through the name filters and then the tag
 * filters, position by position.
 */
#include "images/imageset/filters.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::images::imageset {
namespace {

class RepositoryFilter : public ImageRepositoryFilter {
 public:
  RepositoryFilter(std::shared_ptr<const TextFilter> name,
                   std::vector<std::shared_ptr<const TextFilter>> tags)
      : name_(std::move(name)), tags_(std::move(tags)) {}

  std::shared_ptr<const TextFilter> RepositoryNameFilter() const override { return name_; }
  std::vector<std::shared_ptr<const TextFilter>> TagsFilters() const override { return tags_; }
  std::string String() const override {
    // Tag texts are dropped too when the name filter is null; a null tag filter is skipped along
    // with its comma.
    if (!name_) return "";
    std::string out = name_->String();
    for (const auto& t : tags_) {
      if (t) out += "," + t->String();
    }
    return out;
  }

 private:
  std::shared_ptr<const TextFilter> name_;
  std::vector<std::shared_ptr<const TextFilter>> tags_;
};

bool FiltersEqual(const std::shared_ptr<const TextFilter>& a,
                  const std::shared_ptr<const TextFilter>& b) {
  // Settles the null cases first, so Equals is called only when both filters exist.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

}  // namespace

ImageDiscoveryRegexFilter::ImageDiscoveryRegexFilter(std::shared_ptr<const re2::RE2> re)
    : re_(std::move(re)) {}

ImageDiscoveryRegexFilter::~ImageDiscoveryRegexFilter() = default;

std::vector<std::string> ImageDiscoveryRegexFilter::Filter(
    const std::vector<std::string>& texts) const {
  if (!re_) return texts;
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (RE2::PartialMatch(t, *re_)) out.push_back(t);
  }
  return out;
}

std::string ImageDiscoveryRegexFilter::String() const { return re_ ? re_->pattern() : ""; }

bool ImageDiscoveryRegexFilter::Equals(const TextFilter& other) const {
  // The cast fails for the other kind of filter, so an expression and an exact match with the same
  // text differ.
  auto* o = dynamic_cast<const ImageDiscoveryRegexFilter*>(&other);
  // A null expression and one compiled from an empty pattern both have the text "", so the null
  // test is needed to tell them apart.
  return o != nullptr && String() == o->String() && (re_ == nullptr) == (o->re_ == nullptr);
}

std::vector<std::string> ImageDiscoveryStringMatchFilter::Filter(
    const std::vector<std::string>& texts) const {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (t == text_) out.push_back(t);
  }
  return out;
}

bool ImageDiscoveryStringMatchFilter::Equals(const TextFilter& other) const {
  auto* o = dynamic_cast<const ImageDiscoveryStringMatchFilter*>(&other);
  return o != nullptr && o->text_ == text_;
}

std::shared_ptr<const TextFilter> NewImageDiscoveryRegexFilter(std::string_view pattern) {
  std::string_view trimmed = Trim(pattern, " ");
  // A bare "*" is not a valid expression for RE2, so it has to be replaced before compiling.
  std::string expression =
      trimmed.empty() || trimmed == "*" ? std::string("^.*$") : std::string(pattern);
  RE2::Options options;
  // RE2 logs bad patterns by default; here the caller gets the message in the exception instead.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  // RE2 does not throw on a bad pattern, so without this test the broken expression would end up
  // inside a filter.
  if (!re->ok()) {
    throw Error(fmt::format("error parsing regexp: {}", re->error()));
  }
  return std::make_shared<const ImageDiscoveryRegexFilter>(std::move(re));
}

std::shared_ptr<const TextFilter> NewImageDiscoveryStringMatchFilter(std::string text) {
  return std::make_shared<const ImageDiscoveryStringMatchFilter>(std::move(text));
}

std::shared_ptr<const ImageRepositoryFilter> NewImageRepositoryFilter(
    std::shared_ptr<const TextFilter> name_filter,
    std::vector<std::shared_ptr<const TextFilter>> tag_filters) {
  return std::make_shared<const RepositoryFilter>(std::move(name_filter), std::move(tag_filters));
}

bool RepositoryFiltersEqual(const ImageRepositoryFilter& a, const ImageRepositoryFilter& b) {
  if (!FiltersEqual(a.RepositoryNameFilter(), b.RepositoryNameFilter())) return false;
  // TagsFilters() returns a copy of the vector, so each is fetched once, outside the loop.
  auto ta = a.TagsFilters();
  auto tb = b.TagsFilters();
  if (ta.size() != tb.size()) return false;
  // Order counts: "^16","^17" differs from "^17","^16".
  for (size_t i = 0; i < ta.size(); ++i) {
    if (!FiltersEqual(ta[i], tb[i])) return false;
  }
  return true;
}

}  // namespace sentrel::images::imageset
