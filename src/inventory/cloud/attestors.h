// The instance-metadata attestors of AWS, Google Cloud and Azure.
//
// Each asks its cloud's metadata endpoint, at a base URL that tests replace
// with a local fake:
//   - AWS (IMDSv2): PUT /latest/api/token with a token lifetime, then
//     GET /latest/dynamic/instance-identity/document with the token;
//   - Google Cloud: GET /computeMetadata/v1/instance/?recursive=true with
//     "Metadata-Flavor: Google", and the answer must carry the same header;
//   - Azure: GET /metadata/instance/compute?api-version=2021-02-01 with
//     "Metadata: true".
// Requests bypass any proxy of the environment: the endpoints are link-local.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inventory/cloud/attestation.h"
#include "platform/http/client.h"

namespace sentrel::inventory::cloud {

inline constexpr char kAWSMetadataURL[] = "http://169.254.169.254";
inline constexpr char kGCPMetadataURL[] = "http://metadata.google.internal";
inline constexpr char kAzureMetadataURL[] = "http://169.254.169.254";

class AWSAttestor : public Attestor {
 public:
  explicit AWSAttestor(std::string base_url = kAWSMetadataURL);
  InstanceMetadata Attest(const Context& ctx) override;

 private:
  std::string base_url_;
  platform::http::Client client_;
};

class GCPAttestor : public Attestor {
 public:
  explicit GCPAttestor(std::string base_url = kGCPMetadataURL);
  InstanceMetadata Attest(const Context& ctx) override;

 private:
  std::string base_url_;
  platform::http::Client client_;
};

class AzureAttestor : public Attestor {
 public:
  explicit AzureAttestor(std::string base_url = kAzureMetadataURL);
  InstanceMetadata Attest(const Context& ctx) override;

 private:
  std::string base_url_;
  platform::http::Client client_;
};

// AWS, Google Cloud and Azure, in this order, at their real addresses.
std::vector<std::shared_ptr<Attestor>> DefaultAttestors();

}  // namespace sentrel::inventory::cloud
