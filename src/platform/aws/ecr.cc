#include "platform/aws/ecr.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_parse.h"

namespace sentrel::platform::aws {
namespace {

using EcrJson = nlohmann::json;

std::string EcrText(const EcrJson& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EcrImageId EcrImageIdFrom(const EcrJson& j) {
  if (!j.is_object()) return {};
  return {EcrText(j, "imageDigest"), EcrText(j, "imageTag")};
}

EcrJson EcrParse(const std::string& body) {
  EcrJson doc;
  try {
    doc = json::Parse(body, 64);
  } catch (const std::exception&) {
    throw Wrap("invalid ecr answer");
  }
  if (!doc.is_object()) throw Error("ecr answer is not a JSON object");
  return doc;
}

}  // namespace

std::string EcrClient::Call(const Context& ctx, const char* operation,
                            const std::string& body) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = session_.Endpoint("api.ecr") + "/";
  request.headers.emplace_back("Content-Type", "application/x-amz-json-1.1");
  request.headers.emplace_back("X-Amz-Target",
                               fmt::format("AmazonEC2ContainerRegistry_V20150921.{}", operation));
  request.body = body;
  return session_.Send(ctx, "ecr", std::move(request)).body;
}

std::vector<EcrAuthorizationData> EcrClient::GetAuthorizationToken(const Context& ctx) const {
  EcrJson doc = EcrParse(Call(ctx, "GetAuthorizationToken", "{}"));
  std::vector<EcrAuthorizationData> out;
  auto list = doc.find("authorizationData");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    EcrAuthorizationData data;
    if (auto t = entry.find("authorizationToken"); t != entry.end() && t->is_string()) {
      data.authorization_token = t->get<std::string>();
    }
    if (auto e = entry.find("expiresAt"); e != entry.end() && e->is_number()) {
      double v = e->get<double>();
      if (std::isfinite(v) && std::fabs(v) < 1e15) data.expires_at = static_cast<int64_t>(v);
    }
    data.proxy_endpoint = EcrText(entry, "proxyEndpoint");
    out.push_back(std::move(data));
  }
  return out;
}

BatchGetImageOutput EcrClient::BatchGetImage(const Context& ctx,
                                             const BatchGetImageInput& input) const {
  EcrJson body = EcrJson::object();
  if (!input.registry_id.empty()) body["registryId"] = input.registry_id;
  body["repositoryName"] = input.repository_name;
  EcrJson ids = EcrJson::array();
  for (const auto& id : input.image_ids) {
    EcrJson j = EcrJson::object();
    if (!id.image_digest.empty()) j["imageDigest"] = id.image_digest;
    if (!id.image_tag.empty()) j["imageTag"] = id.image_tag;
    ids.push_back(std::move(j));
  }
  body["imageIds"] = std::move(ids);
  if (!input.accepted_media_types.empty()) body["acceptedMediaTypes"] = input.accepted_media_types;
  EcrJson doc = EcrParse(Call(ctx, "BatchGetImage", body.dump()));
  BatchGetImageOutput out;
  if (auto images = doc.find("images"); images != doc.end() && images->is_array()) {
    for (const auto& i : *images) {
      if (!i.is_object()) continue;
      EcrImage image;
      if (auto id = i.find("imageId"); id != i.end()) image.image_id = EcrImageIdFrom(*id);
      image.image_manifest = EcrText(i, "imageManifest");
      image.image_manifest_media_type = EcrText(i, "imageManifestMediaType");
      out.images.push_back(std::move(image));
    }
  }
  if (auto failures = doc.find("failures"); failures != doc.end() && failures->is_array()) {
    for (const auto& f : *failures) {
      if (!f.is_object()) continue;
      EcrImageFailure failure;
      if (auto id = f.find("imageId"); id != f.end()) failure.image_id = EcrImageIdFrom(*id);
      failure.failure_code = EcrText(f, "failureCode");
      failure.failure_reason = EcrText(f, "failureReason");
      out.failures.push_back(std::move(failure));
    }
  }
  return out;
}

}  // namespace sentrel::platform::aws
