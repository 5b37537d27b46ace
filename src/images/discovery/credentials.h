// Registry credentials of image discovery, fetched anew for every pass.
//
// Three providers: none (anonymous registries); the container client's
// configuration file ($DOCKER_CONFIG/config.json, else
// $HOME/.docker/config.json), read at every call so that rotated
// credentials take effect; and ECR authorisation tokens obtained with the
// pod's identity through the container credentials endpoint
// (AWS_CONTAINER_CREDENTIALS_FULL_URI, with the token file of
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE read for every request). An ECR
// token is kept while it has more than one hour of validity left.
//
// Thread-safety: a provider is used by the discovery task only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "log/log.h"
#include "platform/aws/credentials.h"
#include "platform/aws/ecr.h"

namespace sentrel::images::discovery {

struct RegistryLogin {
  std::string username;
  std::string password;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Throws Error when no credentials can be had.
  virtual RegistryLogin GetCredentials(const Context& ctx, const log::Logger& logger) = 0;
};

class NoneCreds : public CredentialsProvider {
 public:
  RegistryLogin GetCredentials(const Context&, const log::Logger&) override { return {}; }
};

// Credentials of the container client's configuration file.
class DockerConfigCred : public CredentialsProvider {
 public:
  // `registry_url`: the configured URL without trailing "/" and without a
  // scheme added.
  DockerConfigCred(std::string registry_url, platform::aws::EnvLookup env);
  RegistryLogin GetCredentials(const Context& ctx, const log::Logger& logger) override;

 private:
  std::string registry_url_;
  platform::aws::EnvLookup env_;
  RegistryLogin last_;
};

// ECR authorisation tokens of the account's default registry.
class EksManagedIdentityCred : public CredentialsProvider {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  EksManagedIdentityCred(std::shared_ptr<const platform::aws::EcrClient> ecr,
                         std::string registry_url, Now now = {});
  RegistryLogin GetCredentials(const Context& ctx, const log::Logger& logger) override;

 private:
  bool NewTokenRequired(const log::Logger& logger) const;
  RegistryLogin Fetch(const Context& ctx, const log::Logger& logger);

  std::shared_ptr<const platform::aws::EcrClient> ecr_;
  std::string registry_url_;
  Now now_;
  RegistryLogin stored_;
};

// The file the configuration is read from.
std::string DockerConfigFilePath(const platform::aws::EnvLookup& env);
// The keys tried in the file's "auths", in order.
std::vector<std::string> RegistryKeysForDockerConfig(const std::string& registry_url);
// "user:password" in standard base64 into the pair; throws Error.
RegistryLogin ParseEcrToken(const std::string& token);

// The ECR client for the region of an ECR registry address
// ("<account>.dkr.ecr.<region>.<domain>"), signing with the credentials of
// the container endpoint. Makes no request. Throws Error "failed to extract
// region from registry URL: <url>".
std::shared_ptr<const platform::aws::EcrClient> NewEcrClient(
    const std::string& registry_url, platform::aws::AwsEnvironment env = {});

}  // namespace sentrel::images::discovery
