// AWS credentials and where they come from.
//
// `NewDefaultCredentialChain` looks, in this order, for: the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN); the shared
// credentials and configuration files (AWS_SHARED_CREDENTIALS_FILE and
// AWS_CONFIG_FILE, by default under ~/.aws) with the profile AWS_PROFILE
// names ("default" without it); a web identity (AWS_WEB_IDENTITY_TOKEN_FILE
// with AWS_ROLE_ARN, exchanged with STS); the container credentials endpoint
// (AWS_CONTAINER_CREDENTIALS_FULL_URI or _RELATIVE_URI, with the token of
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE read on every request, or of
// AWS_CONTAINER_AUTHORIZATION_TOKEN); and the instance metadata service
// (IMDSv2: a session token first, then the role's credentials). The first
// source that is configured answers; the instance metadata service is the
// last resort. Credentials with an expiry are kept until `refresh_before`
// ahead of it, then fetched again; fixed ones are kept for good.
//
// Error texts name the source and, for services, the status or AWS error
// code; they never carry a key, token or secret.
//
// Thread-safety: providers may be used from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "platform/http/client.h"

namespace sentrel::platform::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<std::chrono::system_clock::time_point> expires;
  // Which source gave them ("environment", "shared files", "web identity",
  // "container", "instance metadata", "assumed role", "static").
  std::string source;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Throws sentrel::Error when no credentials can be had.
  virtual Credentials Retrieve(const Context& ctx) = 0;
};

// The environment the chain reads (nullopt: unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup ProcessEnvironment();

struct AwsEnvironment {
  EnvLookup env = ProcessEnvironment();
  std::shared_ptr<const http::Client> http;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Cached credentials are fetched again this long before they expire.
  Duration refresh_before = std::chrono::minutes(5);

  std::string Get(std::string_view name) const;
};

std::shared_ptr<CredentialsProvider> NewStaticCredentials(Credentials creds);
std::shared_ptr<CredentialsProvider> NewDefaultCredentialChain(AwsEnvironment env);

// The profile's settings from the shared files ("region", ...): the
// configuration file's "[profile NAME]" (or "[default]") section, overlaid
// by the credentials file's "[NAME]". Missing files give an empty map.
std::map<std::string, std::string> SharedProfile(const AwsEnvironment& env);

// The region of the environment (AWS_REGION, AWS_DEFAULT_REGION) or of the
// profile; "" when none is set.
std::string DefaultRegion(const AwsEnvironment& env);

}  // namespace sentrel::platform::aws
