#include "inventory/cloud/attestors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace sentrel::inventory::cloud {

namespace http = platform::http;

namespace {

http::Client::Options MetadataClientOptions() {
  http::Client::Options o;
  o.timeout = kAttestationTimeout;
  o.connect_timeout = std::chrono::seconds(2);
  o.proxy_from_environment = false;
  o.max_body_bytes = 1 << 20;
  return o;
}

// The response body of a 200 answer; throws otherwise.
std::string Expect200(const char* cloud, const http::ClientResponse& r, const char* what) {
  if (r.status != 200) throw Error(fmt::format("{} {}: status {}", cloud, what, r.status));
  return r.body;
}

nlohmann::json ParseObject(const char* cloud, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) throw Error(fmt::format("{} metadata: not a JSON object", cloud));
  return j;
}

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();  // numeric ids
}

// "projects/123/zones/us-central1-a" → "us-central1-a".
std::string LastSegment(const std::string& s) {
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

AWSAttestor::AWSAttestor(std::string base_url)
    : base_url_(std::move(base_url)), client_(MetadataClientOptions()) {}

InstanceMetadata AWSAttestor::Attest(const Context& ctx) {
  std::string token =
      Expect200("aws",
                client_.Do(ctx, {.method = "PUT",
                                 .url = base_url_ + "/latest/api/token",
                                 .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}}),
                "token");
  auto doc = ParseObject(
      "aws",
      Expect200("aws",
                client_.Do(ctx, {.url = base_url_ + "/latest/dynamic/instance-identity/document",
                                 .headers = {{"X-aws-ec2-metadata-token", token}}}),
                "identity document"));
  InstanceMetadata md{.provider = "aws",
                      .instance_id = Text(doc, "instanceId"),
                      .instance_type = Text(doc, "instanceType"),
                      .region = Text(doc, "region"),
                      .availability_zone = Text(doc, "availabilityZone")};
  if (md.instance_id.empty()) throw Error("aws metadata: no instance id");
  return md;
}

GCPAttestor::GCPAttestor(std::string base_url)
    : base_url_(std::move(base_url)), client_(MetadataClientOptions()) {}

InstanceMetadata GCPAttestor::Attest(const Context& ctx) {
  http::ClientResponse r =
      client_.Do(ctx, {.url = base_url_ + "/computeMetadata/v1/instance/?recursive=true",
                       .headers = {{"Metadata-Flavor", "Google"}}});
  std::string body = Expect200("gcp", r, "instance metadata");
  if (r.Header("metadata-flavor") != "Google") {
    throw Error("gcp metadata: the answer is not from a Google metadata server");
  }
  auto doc = ParseObject("gcp", body);
  std::string zone = LastSegment(Text(doc, "zone"));
  auto dash = zone.rfind('-');
  InstanceMetadata md{.provider = "gcp",
                      .instance_id = Text(doc, "id"),
                      .instance_type = LastSegment(Text(doc, "machineType")),
                      .region = dash == std::string::npos ? zone : zone.substr(0, dash),
                      .availability_zone = zone};
  if (md.instance_id.empty()) throw Error("gcp metadata: no instance id");
  return md;
}

AzureAttestor::AzureAttestor(std::string base_url)
    : base_url_(std::move(base_url)), client_(MetadataClientOptions()) {}

InstanceMetadata AzureAttestor::Attest(const Context& ctx) {
  auto doc = ParseObject(
      "azure",
      Expect200(
          "azure",
          client_.Do(ctx, {.url = base_url_ + "/metadata/instance/compute?api-version=2021-02-01",
                           .headers = {{"Metadata", "true"}}}),
          "instance metadata"));
  InstanceMetadata md{.provider = "azure",
                      .instance_id = Text(doc, "vmId"),
                      .instance_type = Text(doc, "vmSize"),
                      .region = Text(doc, "location"),
                      .availability_zone = Text(doc, "zone")};
  if (md.instance_id.empty()) throw Error("azure metadata: no instance id");
  return md;
}

std::vector<std::shared_ptr<Attestor>> DefaultAttestors() {
  return {std::make_shared<AWSAttestor>(), std::make_shared<GCPAttestor>(),
          std::make_shared<AzureAttestor>()};
}

}  // namespace sentrel::inventory::cloud
