// An in-process stand-in for the AWS endpoints the agent calls, on loopback:
// STS (AssumeRole, AssumeRoleWithWebIdentity), RDS (DescribeDBInstances,
// DescribeDBClusters, paged by Marker), S3 (ListBuckets, GetBucketLocation),
// ECR (GetAuthorizationToken, BatchGetImage), a container credentials
// endpoint and an instance metadata service (IMDSv2).
//
// Every signed request is checked with the fake's own Signature Version 4
// verifier against the keys it knows (added by the test or issued by its
// STS): an unknown key answers InvalidClientTokenId, a wrong signature
// SignatureDoesNotMatch (403), as the services do. Region and service come
// from the signature's credential scope, so one endpoint serves every region.
// Tests script the data per region, the page size, errors (throttling
// included) per service and region, and the lifetime of issued credentials;
// every accepted call is recorded.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace sentrel::testing {

// The outcome of checking one request's signature.
struct SigV4Check {
  bool ok = false;
  std::string code;  // the AWS error code when not ok
  std::string access_key_id;
  std::string region;
  std::string service;
};

// The secret (and session token, "" for long-term keys) of a known key.
struct FakeAwsKey {
  std::string secret;
  std::string session_token;
};

// Verifies the Authorization header of `request` against `keys`.
SigV4Check VerifySigV4(const platform::http::Request& request,
                       const std::map<std::string, FakeAwsKey>& keys);

struct FakeRdsInstance {
  std::string identifier;
  std::string engine = "postgres";
  std::string status = "available";
  std::string engine_version = "15.4";
  std::string instance_class = "db.t3.micro";
  int64_t allocated_storage = 20;
  std::optional<std::string> address;  // no Endpoint element without it
  std::optional<std::string> hosted_zone_id;
  std::optional<int64_t> port;
  std::optional<std::string> zone;
  std::optional<std::string> secondary_zone;
  std::string db_name;
  std::string master_username;
  // Key and value; nullopt leaves that element out.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> tags;
};

struct FakeRdsCluster {
  std::string identifier;
  std::string engine = "aurora-postgresql";
  std::string status = "available";
  std::string engine_version = "15.4";
  std::string endpoint;
  std::string instance_class;
  int64_t allocated_storage = 1;
  std::vector<std::string> zones;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> tags;
};

struct FakeBucket {
  std::string name;
  std::string region;
  // False: the listing leaves BucketRegion out, so clients must ask for the
  // location.
  bool region_in_listing = true;
};

struct FakeAssumeRoleCall {
  std::string caller_key;
  std::string role_arn;
  std::string external_id;
  std::string session_name;
  std::optional<std::string> duration;
};

struct FakeAwsCall {
  std::string service;  // "sts", "rds", "s3", "container", "imds"
  std::string action;   // "AssumeRole", "DescribeDBInstances", "ListBuckets", ...
  std::string region;
  std::string access_key_id;
  std::string marker;  // the RDS marker or S3 continuation token sent
};

class FakeAws {
 public:
  // With `tls`, serves HTTPS with that certificate.
  explicit FakeAws(std::optional<platform::http::TlsFiles> tls = std::nullopt);
  ~FakeAws();

  // "http://127.0.0.1:PORT" (or https).
  std::string URL() const;

  // A long-term key the signed services accept.
  void AddKey(const std::string& access_key_id, const std::string& secret,
              const std::string& session_token = "");

  void AddInstance(const std::string& region, FakeRdsInstance instance);
  void AddCluster(const std::string& region, FakeRdsCluster cluster);
  void SetRdsPageSize(size_t n);
  // Every page of RDS answers carries this marker again (a looping service).
  void SetLoopingMarker(bool looping);

  void SetBucketOwner(const std::string& owner_id);
  void AddBucket(FakeBucket bucket);
  // ListBuckets pages of this many buckets (0: one page).
  void SetBucketPageSize(size_t n);

  // The next `times` calls of `service` ("rds", "s3", "sts") in `region`
  // ("" for any) answer this status and code.
  void FailCalls(const std::string& service, const std::string& region, int status,
                 const std::string& code, int times = 1 << 30);

  // The registry user and password GetAuthorizationToken hands out (base64
  // of "user:password"), expiring at `expires_at` (Unix seconds).
  void SetEcrAuthorization(const std::string& user, const std::string& password,
                           int64_t expires_at);
  // An image BatchGetImage finds by tag or digest.
  void AddEcrImage(const std::string& repository, const std::string& tag, const std::string& digest,
                   const std::string& manifest, const std::string& media_type);

  // Credentials issued by STS, the container endpoint and the metadata
  // service expire this long after issue.
  void SetIssuedLifetime(std::chrono::seconds lifetime);
  // The token the container endpoint wants in Authorization ("" for none).
  void SetContainerToken(const std::string& token);
  // The web identity token AssumeRoleWithWebIdentity accepts.
  void SetWebIdentityToken(const std::string& token);
  // The instance profile's role name.
  void SetInstanceRole(const std::string& role);

  std::vector<FakeAssumeRoleCall> AssumeRoleCalls() const;
  std::vector<FakeAwsCall> Calls() const;
  size_t CountCalls(const std::string& service, const std::string& action = "") const;
  // Tokens the container endpoint saw, in order.
  std::vector<std::string> ContainerTokens() const;
  // Requests refused for their signature or key.
  size_t Refused() const;

 private:
  platform::http::Response Handle(const platform::http::Request& request);
  platform::http::Response HandleSigned(const platform::http::Request& request,
                                        const SigV4Check& check);
  platform::http::Response Sts(const platform::http::Request& request, const SigV4Check* check,
                               const std::map<std::string, std::string>& form);
  platform::http::Response Rds(const SigV4Check& check,
                               const std::map<std::string, std::string>& form);
  platform::http::Response S3(const platform::http::Request& request, const SigV4Check& check);
  platform::http::Response Ecr(const platform::http::Request& request, const SigV4Check& check);
  platform::http::Response Container(const platform::http::Request& request);
  platform::http::Response Imds(const platform::http::Request& request);
  // A fresh key pair with a session token, registered as known.
  FakeAwsKey Issue(std::string& access_key_id, std::string& expiration);
  std::optional<platform::http::Response> ScriptedFailure(const std::string& service,
                                                          const std::string& region);

  struct Failure {
    std::string service, region, code;
    int status;
    int times;
  };

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, FakeAwsKey> keys_;
  std::map<std::string, std::vector<FakeRdsInstance>> instances_;
  std::map<std::string, std::vector<FakeRdsCluster>> clusters_;
  size_t rds_page_size_ = 100;
  bool looping_marker_ = false;
  std::string bucket_owner_ = "owner-id";
  std::vector<FakeBucket> buckets_;
  size_t bucket_page_size_ = 0;
  std::vector<Failure> failures_;
  struct EcrImageEntry {
    std::string repository, tag, digest, manifest, media_type;
  };
  std::vector<EcrImageEntry> ecr_images_;
  std::string ecr_token_;
  int64_t ecr_expires_at_ = 0;
  std::chrono::seconds lifetime_{3600};
  std::string container_token_;
  std::string web_identity_token_;
  std::string instance_role_ = "agent-role";
  std::string imds_token_ = "imds-session-token";
  std::vector<FakeAssumeRoleCall> assume_calls_;
  std::vector<FakeAwsCall> calls_;
  std::vector<std::string> container_tokens_;
  size_t refused_ = 0;
  int issued_ = 0;

  const bool tls_;
  platform::http::Server server_;
};

}  // namespace sentrel::testing
