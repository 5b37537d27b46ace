// An in-process container registry for tests of the image set: repositories
// with tags, each tag with a content digest and an OCI image index, served
// through the images::imageset::Registry contract as a registry would answer.
//
//   * a missing repository or tag is a RegistryHTTPError 404 for the
//     manifest URL, as the registry's "manifest unknown";
//   * a fault injected for one tag answers with its status (or, with status
//     0, fails as an unreachable registry) the given number of times;
//   * a cancelled Context ends a call with CanceledError;
//   * every call is recorded, so that tests can tell which tags were asked.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "images/imageset/registry.h"

namespace sentrel::testing {

struct FakeTagFault {
  int status = 500;  // 0: the registry cannot be reached
  int times = 1;     // zero or negative: every call
};

class FakeImageRegistry : public images::imageset::Registry {
 public:
  explicit FakeImageRegistry(std::string url = "registry.test:5000") : url_(std::move(url)) {}

  // Adds or replaces a tag.
  void PutTag(const std::string& repository, const std::string& tag, const std::string& digest,
              images::imageset::ImageIndex index);
  void DeleteTag(const std::string& repository, const std::string& tag);
  void InjectFault(const std::string& repository, const std::string& tag, FakeTagFault fault);

  // (repository, tag) of every GetTag call, in order.
  std::vector<std::pair<std::string, std::string>> Calls() const;

  images::imageset::Tag GetTag(const Context& ctx, std::string_view repository,
                               std::string_view tag) override;
  std::string RegistryURL() const override { return url_; }

 private:
  struct Stored {
    std::string digest;
    images::imageset::ImageIndex index;
  };

  const std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Stored>> repositories_;   // guarded by mu_
  std::map<std::pair<std::string, std::string>, FakeTagFault> faults_;  // guarded by mu_
  std::vector<std::pair<std::string, std::string>> calls_;              // guarded by mu_
};

}  // namespace sentrel::testing
