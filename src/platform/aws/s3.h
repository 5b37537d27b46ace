// The S3 operations the agent uses: the account's bucket listing (followed
// through its continuation token, bounded like the RDS listings) and a
// bucket's location. Requests are addressed by path on the endpoint and
// carry the payload hash header S3 wants.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/aws/session.h"

namespace sentrel::platform::aws {

struct S3BucketEntry {
  std::string name;
  // The listing's bucket region when the service gives it.
  std::optional<std::string> region;
};

struct S3BucketListing {
  std::string owner_id;
  std::vector<S3BucketEntry> buckets;
};

class S3Client {
 public:
  static constexpr int kDefaultMaxPages = 1000;

  explicit S3Client(Session session, int max_pages = kDefaultMaxPages)
      : session_(std::move(session)), max_pages_(max_pages) {}

  S3BucketListing ListBuckets(const Context& ctx) const;
  // The bucket's region; the service's empty answer means "us-east-1" and
  // the old "EU" means "eu-west-1".
  std::string GetBucketLocation(const Context& ctx, const std::string& bucket) const;

  const Session& session() const { return session_; }

 private:
  Session session_;
  int max_pages_;
};

}  // namespace sentrel::platform::aws
