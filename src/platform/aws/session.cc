#include "platform/aws/session.h"

#include "platform/aws/sigv4.h"

namespace sentrel::platform::aws {

Session::Session(AwsEnvironment env, std::shared_ptr<CredentialsProvider> credentials,
                 std::string region)
    : env_(std::make_shared<const AwsEnvironment>(std::move(env))),
      credentials_(std::move(credentials)),
      region_(std::move(region)) {}

Session Session::WithRegion(std::string region) const {
  Session copy = *this;
  copy.region_ = std::move(region);
  return copy;
}

Session Session::WithCredentials(Credentials credentials) const {
  Session copy = *this;
  copy.credentials_ = NewStaticCredentials(std::move(credentials));
  return copy;
}

http::ClientResponse Session::Send(const Context& ctx, std::string_view service,
                                   http::ClientRequest request, bool content_sha256) const {
  Credentials creds = credentials_->Retrieve(ctx);
  SigningParams params;
  params.region = region_.empty() ? "us-east-1" : region_;
  params.service = std::string(service);
  params.time = env_->now();
  params.content_sha256_header = content_sha256;
  Sign(request, creds, params);
  return Roundtrip(ctx, *ClientOf(*env_), request);
}

Session NewSession(AwsEnvironment env) {
  if (!env.http) {
    // AWS_CA_BUNDLE: the authorities to trust instead of the system's.
    http::Client::Options options;
    options.max_body_bytes = 16u << 20;
    options.keep_connections = true;
    options.ca_file = env.Get("AWS_CA_BUNDLE");
    env.http = std::make_shared<const http::Client>(options);
  }
  std::string region = DefaultRegion(env);
  auto chain = NewDefaultCredentialChain(env);
  return Session(std::move(env), std::move(chain), std::move(region));
}

}  // namespace sentrel::platform::aws
