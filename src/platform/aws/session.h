// An AWS session: where credentials come from, the region, and the
// environment (endpoints, HTTP client, clock) every client built on it uses.
// Sessions are small values; copies share their credentials provider.
//
// `Send` signs a request with the session's current credentials for one
// service and the session's region and sends it; an answer of status 300 or
// more throws `ApiError` (transport.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/aws/credentials.h"
#include "platform/aws/transport.h"

namespace sentrel::platform::aws {

class Session {
 public:
  Session(AwsEnvironment env, std::shared_ptr<CredentialsProvider> credentials,
          std::string region = "");

  // A copy for another region.
  Session WithRegion(std::string region) const;
  // A copy that signs with fixed credentials.
  Session WithCredentials(Credentials credentials) const;

  const AwsEnvironment& env() const { return *env_; }
  CredentialsProvider& credentials() const { return *credentials_; }
  const std::string& region() const { return region_; }
  std::string Endpoint(std::string_view service) const {
    return ServiceEndpoint(*env_, service, region_);
  }

  http::ClientResponse Send(const Context& ctx, std::string_view service,
                            http::ClientRequest request, bool content_sha256 = false) const;

 private:
  std::shared_ptr<const AwsEnvironment> env_;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::string region_;
};

// The base session: the default credential chain over `env`, and no region
// unless the environment or the shared profile names one. Without an HTTP
// client in `env` it makes one that trusts the authorities of the file
// AWS_CA_BUNDLE names, or else the system's.
Session NewSession(AwsEnvironment env = {});

}  // namespace sentrel::platform::aws
