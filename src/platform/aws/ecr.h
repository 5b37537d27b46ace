// The ECR operations the agent uses (JSON 1.1 protocol): the account's
// registry authorisation token and the manifests of images by tag or
// digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/aws/session.h"

namespace sentrel::platform::aws {

struct EcrAuthorizationData {
  // Base64 of "user:password"; the service may leave it out.
  std::optional<std::string> authorization_token;
  std::optional<int64_t> expires_at;  // Unix seconds
  std::string proxy_endpoint;
};

struct EcrImageId {
  std::string image_digest;
  std::string image_tag;
};

struct EcrImage {
  EcrImageId image_id;
  std::string image_manifest;
  std::string image_manifest_media_type;
};

struct EcrImageFailure {
  EcrImageId image_id;
  std::string failure_code;
  std::string failure_reason;
};

struct BatchGetImageInput {
  std::string registry_id;  // "" for the account's default registry
  std::string repository_name;
  std::vector<EcrImageId> image_ids;
  std::vector<std::string> accepted_media_types;
};

struct BatchGetImageOutput {
  std::vector<EcrImage> images;
  std::vector<EcrImageFailure> failures;
};

class EcrClient {
 public:
  explicit EcrClient(Session session) : session_(std::move(session)) {}

  BatchGetImageOutput BatchGetImage(const Context& ctx, const BatchGetImageInput& input) const;
  // Without registry ids: the account's default registry.
  std::vector<EcrAuthorizationData> GetAuthorizationToken(const Context& ctx) const;

 private:
  std::string Call(const Context& ctx, const char* operation, const std::string& body) const;

  Session session_;
};

}  // namespace sentrel::platform::aws
