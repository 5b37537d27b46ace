/*
 * Builds ordered lists of repository filters from server rules or from configured repositories,
 * and holds one list of each origin behind a provider. Expressions compile while a list is built,
 * so a bad one throws before the provider is touched. A new server list is compared with the
 * stored one, swapped in under the mutex and only then announced through the signal. Readers get a
 * combined copy of their own, whose filter objects are shared and immutable.
 */
#include "images/imageset/discovery_configuration.h"

#include <fmt/format.h>

#include "base/error.h"

namespace sentrel::images::imageset {
namespace {

using sentrel_stream::v1::ImageRepositoryRule;

// local_ is const and so is read without a lock, while remote_ and remote_set_ change together
// under mu_. The signal has its own mutex and is never raised while mu_ is held.
class Requester : public ImagesetDiscoveryConfigurationProvider {
 public:
  explicit Requester(images::imageset::ImageDiscoveryConfiguration local)
      : local_(std::move(local)) {}

  images::imageset::ImageDiscoveryConfiguration ImageDiscoveryConfiguration() const override {
    images::imageset::ImageDiscoveryConfiguration out = local_;
    std::lock_guard lock(mu_);
    out.Add({remote_});
    return out;
  }

  ChangeSignal& ResponseChannel() override { return signal_; }

  void SetImageDiscoveryConfiguration(
      images::imageset::ImageDiscoveryConfiguration configuration) override {
    {
      std::lock_guard lock(mu_);
      // remote_ starts out empty, so without remote_set_ a first answer with no rules would
      // compare equal and wake nobody.
      if (remote_set_ && remote_.Equals(configuration)) return;
      remote_ = std::move(configuration);
      remote_set_ = true;
    }
    // The new list is stored before the signal goes up, so a receiver that wakes and reads the
    // configuration finds this list or a later one.
    signal_.Raise();
  }

 private:
  const images::imageset::ImageDiscoveryConfiguration local_;
  mutable std::mutex mu_;
  images::imageset::ImageDiscoveryConfiguration remote_;  // guarded by mu_
  bool remote_set_ = false;                               // guarded by mu_
  ChangeSignal signal_;
};

}  // namespace

void ImageDiscoveryConfiguration::Add(
    const std::vector<ImageDiscoveryConfiguration>& configurations) {
  for (const auto& c : configurations) {
    image_repository_filters.insert(image_repository_filters.end(),
                                    c.image_repository_filters.begin(),
                                    c.image_repository_filters.end());
  }
}

bool ImageDiscoveryConfiguration::Equals(const ImageDiscoveryConfiguration& other) const {
  if (image_repository_filters.size() != other.image_repository_filters.size()) return false;
  for (size_t i = 0; i < image_repository_filters.size(); ++i) {
    const auto& a = image_repository_filters[i];
    const auto& b = other.image_repository_filters[i];
    // Two null entries count as equal and a null against a filter as different; neither pointer is
    // dereferenced before this is settled.
    if (!a || !b) {
      if (a || b) return false;
      continue;
    }
    if (!RepositoryFiltersEqual(*a, *b)) return false;
  }
  return true;
}

ImageDiscoveryConfiguration NewImageDiscoveryConfiguration(
    const google::protobuf::RepeatedPtrField<ImageRepositoryRule>& rules) {
  ImageDiscoveryConfiguration out;
  for (const auto& rule : rules) {
    if (rule.rule_case() != ImageRepositoryRule::kRegexRule) {
      throw Error(fmt::format("unsupported rule type: {}",
                              rule.rule_case() == ImageRepositoryRule::RULE_NOT_SET
                                  ? std::string("<nil>")
                                  : std::to_string(rule.rule_case())));
    }
    const auto& regex = rule.regex_rule();
    std::vector<std::shared_ptr<const TextFilter>> tags;
    for (const auto& expression : regex.tags_regex()) {
      // Tag expressions compile before the name expression, so a rule with both broken reports the
      // tags error.
      try {
        tags.push_back(NewImageDiscoveryRegexFilter(expression));
      } catch (const std::exception&) {
        throw Wrap("failed to create tags regex filter");
      }
    }
    std::shared_ptr<const TextFilter> name;
    try {
      name = NewImageDiscoveryRegexFilter(regex.repository_name_regex());
    } catch (const std::exception&) {
      throw Wrap("failed to create repository regex filter");
    }
    out.image_repository_filters.push_back(NewImageRepositoryFilter(name, std::move(tags)));
  }
  return out;
}

ImageDiscoveryConfiguration NewImageDiscoveryConfigurationFromConfig(
    const std::vector<config::Repository>& repositories) {
  ImageDiscoveryConfiguration out;
  for (const auto& repository : repositories) {
    std::shared_ptr<const TextFilter> tags;
    try {
      // An empty tag_regex still yields one filter, which selects everything, whereas a server
      // rule without tag expressions yields an empty tag list.
      tags = NewImageDiscoveryRegexFilter(repository.tag_regex);
    } catch (const std::exception&) {
      throw Wrap("failed to create tags regex filter");
    }
    out.image_repository_filters.push_back(
        NewImageRepositoryFilter(NewImageDiscoveryStringMatchFilter(repository.name), {tags}));
  }
  return out;
}

void ChangeSignal::Raise() {
  {
    // Setting the flag under mu_ keeps a receiver from missing it between testing raised_ and
    // going to sleep.
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool ChangeSignal::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  // When the context ends first, raised_ is left alone.
  if (!WaitUntil(ctx, cv_, lock, [&] { return raised_; })) return false;
  raised_ = false;
  return true;
}

bool ChangeSignal::TryReceive() {
  // Reading and clearing under one lock keeps two callers from taking the same signal.
  std::lock_guard lock(mu_);
  bool was = raised_;
  raised_ = false;
  return was;
}

std::shared_ptr<ImagesetDiscoveryConfigurationProvider> NewImageDiscoveryConfigurationProvider(
    images::imageset::ImageDiscoveryConfiguration local) {
  return std::make_shared<Requester>(std::move(local));
}

}  // namespace sentrel::images::imageset
