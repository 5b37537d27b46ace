// Filters that select the registry repositories and tags image discovery
// examines.
//
// A `TextFilter` keeps, in input order, the texts it matches: a regular
// expression filter those in which its expression finds a match anywhere
// (unanchored unless the expression says so), a string-match filter those
// equal to its text. An `ImageRepositoryFilter` pairs a filter of repository
// names with the filters of their tags.
//
// Filters are immutable once built and shared between the requester and
// discovery passes; any thread may use them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace sentrel::images::imageset {

class TextFilter {
 public:
  virtual ~TextFilter() = default;
  // The texts that match, in input order.
  virtual std::vector<std::string> Filter(const std::vector<std::string>& texts) const = 0;
  // The expression or match text.
  virtual std::string String() const = 0;
  // Same kind and same text.
  virtual bool Equals(const TextFilter& other) const = 0;
};

class ImageDiscoveryRegexFilter : public TextFilter {
 public:
  // Without an expression every text passes.
  explicit ImageDiscoveryRegexFilter(std::shared_ptr<const re2::RE2> re);
  ~ImageDiscoveryRegexFilter() override;

  std::vector<std::string> Filter(const std::vector<std::string>& texts) const override;
  std::string String() const override;
  bool Equals(const TextFilter& other) const override;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

class ImageDiscoveryStringMatchFilter : public TextFilter {
 public:
  explicit ImageDiscoveryStringMatchFilter(std::string text) : text_(std::move(text)) {}

  std::vector<std::string> Filter(const std::vector<std::string>& texts) const override;
  std::string String() const override { return text_; }
  bool Equals(const TextFilter& other) const override;

 private:
  std::string text_;
};

// A pattern that is empty or "*" once blanks are trimmed selects everything
// ("^.*$"); any other is compiled as it stands. Throws Error with the
// compiler's message.
std::shared_ptr<const TextFilter> NewImageDiscoveryRegexFilter(std::string_view pattern);
std::shared_ptr<const TextFilter> NewImageDiscoveryStringMatchFilter(std::string text);

class ImageRepositoryFilter {
 public:
  virtual ~ImageRepositoryFilter() = default;
  // May be null.
  virtual std::shared_ptr<const TextFilter> RepositoryNameFilter() const = 0;
  // The name filter's text and every tag filter's, joined with ","; empty
  // without a name filter.
  virtual std::string String() const = 0;
  virtual std::vector<std::shared_ptr<const TextFilter>> TagsFilters() const = 0;
};

std::shared_ptr<const ImageRepositoryFilter> NewImageRepositoryFilter(
    std::shared_ptr<const TextFilter> name_filter,
    std::vector<std::shared_ptr<const TextFilter>> tag_filters);

// Equal name filters (both absent, or equal) and pairwise equal tag filters.
bool RepositoryFiltersEqual(const ImageRepositoryFilter& a, const ImageRepositoryFilter& b);

}  // namespace sentrel::images::imageset
