// The image-discovery manager: keeps the location's image set current.
//
// One interval after `Start`, every interval after that, and at once when
// the server sends changed discovery rules (the timer then starts afresh),
// a pass loads the persisted set from the "imageset" ConfigMap of the
// agent's namespace (creating the object when it is missing), lists the
// repositories and tags the filters select with fresh registry credentials,
// builds the new set and writes it back when it differs. The outcome is the
// discovery condition. The server link reads the set and the condition (the
// agent hands them to the dispatcher as its image-set and conditions
// providers).
//
// The registry URL keeps an explicit scheme; without one it gets "http://"
// for anonymous registries and "https://" otherwise. Credentials never go
// over plain HTTP: a type other than "none" with an "http://" URL is
// refused at construction. An update conflict repeats the pass at once, at
// most five times.
//
// Thread-safety: `ImageSet`, `Conditions` and `UpdateConditions` may be
// called from any thread while `Start` runs on its own task; a set handed
// out is never changed.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_codec.h"
#include "config/configuration.h"
#include "images/imageset/discovery_configuration.h"
#include "images/imageset/image_set.h"
#include "images/registryclient/auth.h"
#include "log/log.h"
#include "platform/aws/credentials.h"
#include "sentr/model/location.pb.h"

namespace sentrel::platform::kube {
class RestClient;
}
namespace sentrel::platform::aws {
class EcrClient;
}

namespace sentrel::images::discovery {

class CredentialsProvider;

inline constexpr char kManagerName[] = "ImageSetAutoDiscoveryCron";
inline constexpr int kMaxConflictRepeats = 5;
inline constexpr int kConfigMapReadAttempts = 10;

struct ManagerEnvironment {
  Clock* clock = nullptr;  // null: the real clock
  // The environment of the credentials (DOCKER_CONFIG, HOME, the pod
  // identity's variables).
  platform::aws::AwsEnvironment aws;
  RandomSource random;  // registry retry waits; empty: the default source
  log::Logger logger = log::Default();
};

class Manager {
 public:
  ~Manager();

  // Runs the discovery loop until `ctx` ends.
  void Start(const Context& ctx);
  // One pass now (with its conflict repeats).
  void DiscoverImageset(const Context& ctx);

  // The set found last, or null while none is known.
  std::shared_ptr<const images::imageset::ImageSet> ImageSet();
  std::vector<sentr::model::Condition> Conditions(const Context& ctx);
  // Replaces the conditions by the one `error` (or success) gives.
  void UpdateConditions(std::exception_ptr error);

  const images::registryclient::URL& registry_url() const { return registry_url_; }

 private:
  friend std::unique_ptr<Manager> NewManager(
      std::shared_ptr<platform::kube::RestClient>, std::string,
      std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider>,
      config::ImagesCapability, ManagerEnvironment);
  Manager() = default;

  enum class PassOutcome { kDone, kConflict };
  PassOutcome RunPass(const Context& ctx);
  json::Json ReadConfigMap(const Context& ctx);
  void LoadCache(const Context& ctx);
  void PersistConfigMap(const Context& ctx, const std::string& text);
  images::imageset::ImageSet Discover(const Context& ctx,
                                      const images::imageset::ImageDiscoveryConfiguration& idc);
  void SetCondition(sentr::model::Condition condition);
  std::shared_ptr<const images::imageset::ImageSet> Cached();
  void SetCached(std::shared_ptr<const images::imageset::ImageSet> set);

  log::Logger logger_;
  std::string namespace_;
  std::string config_map_name_;
  config::ImagesCapability config_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<const platform::aws::EcrClient> ecr_client_;
  std::unique_ptr<CredentialsProvider> cred_provider_;
  images::registryclient::URL registry_url_;
  std::optional<images::registryclient::URL> discovery_url_;
  std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> idc_provider_;
  Clock* clock_ = nullptr;
  // Keeps the deadline of the wait between passes on `clock_` when that is
  // not the real clock (whose deadlines the process's timer keeps).
  std::unique_ptr<DeadlineTimer> wait_timer_;
  RandomSource random_;

  std::mutex mu_;
  std::shared_ptr<const images::imageset::ImageSet> cached_;  // guarded by mu_
  std::vector<sentr::model::Condition> conditions_;           // guarded by mu_
};

// Makes no network request. Throws Error "failed to parse registry URL: ...",
// "failed to parse discovery URL: ...", "failed to create ECR client: ...",
// "unsupported registry authentication type: <type>", or the refusal of
// credentials over "http://".
std::unique_ptr<Manager> NewManager(
    std::shared_ptr<platform::kube::RestClient> rest, std::string namespace_name,
    std::shared_ptr<images::imageset::ImagesetDiscoveryConfigurationProvider> provider,
    config::ImagesCapability images, ManagerEnvironment env = {});

// The registry URL of `text` (trailing "/" removed) for `auth_type`: an
// explicit scheme is kept, a missing one defaults to "http://" for "none"
// and "https://" otherwise.
std::string SanitizeScheme(std::string_view text, std::string_view auth_type);

// The condition of a pass that ended with `error` (null: success).
sentr::model::Condition DiscoveryCondition(const std::exception_ptr& error);

}  // namespace sentrel::images::discovery
