// How the agent's AWS clients meet the services: endpoints, and the answers
// that are errors.
//
// Endpoints are "https://<service>.<region>.amazonaws.com" unless the
// environment overrides them: AWS_ENDPOINT_URL_<SERVICE> (the service name
// in capitals) first, then AWS_ENDPOINT_URL for every service. S3 buckets
// are addressed by path on the endpoint.
//
// A status of 300 or more becomes `ApiError` with the service's error code
// and message, read from the XML or JSON body; the request itself, its
// headers and its signature never appear in the error.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/aws/credentials.h"
#include "platform/http/client.h"

namespace sentrel::platform::aws {

class ApiError : public Error {
 public:
  ApiError(int status, std::string code, std::string message);
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
};

std::string ServiceEndpoint(const AwsEnvironment& env, std::string_view service,
                            std::string_view region);

// The answer of a status under 300, else throws ApiError; transport
// failures throw sentrel::Error. Answers are limited to 16 MiB by the client.
http::ClientResponse Roundtrip(const Context& ctx, const http::Client& client,
                               const http::ClientRequest& request);

// "a=b&c=d" with each part escaped for a form body.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params);

// The HTTP client of `env`, or a shared default one.
std::shared_ptr<const http::Client> ClientOf(const AwsEnvironment& env);

}  // namespace sentrel::platform::aws
