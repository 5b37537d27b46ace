#include "platform/aws/s3.h"

#include <fmt/format.h>

#include <set>

#include "base/error.h"
#include "platform/aws/sigv4.h"
#include "platform/aws/xml.h"

namespace sentrel::platform::aws {

S3BucketListing S3Client::ListBuckets(const Context& ctx) const {
  S3BucketListing out;
  std::string token;
  std::set<std::string> seen;
  for (int page = 0;; ++page) {
    if (page >= max_pages_) {
      throw Error(fmt::format("ListBuckets did not end after {} pages", max_pages_));
    }
    http::ClientRequest request;
    request.url = session_.Endpoint("s3") + "/";
    if (!token.empty()) request.url += "?continuation-token=" + UriEncode(token, false);
    XmlNode root = ParseXml(session_.Send(ctx, "s3", std::move(request), true).body);
    if (root.name != "ListAllMyBucketsResult") throw Error("ListBuckets answer has no result");
    if (const XmlNode* owner = root.Child("Owner")) out.owner_id = owner->ChildText("ID");
    if (const XmlNode* list = root.Child("Buckets")) {
      for (const XmlNode* b : list->Children("Bucket")) {
        S3BucketEntry entry;
        entry.name = b->ChildText("Name");
        if (const XmlNode* r = b->Child("BucketRegion"); r != nullptr && !r->text.empty()) {
          entry.region = r->text;
        }
        out.buckets.push_back(std::move(entry));
      }
    }
    token = root.ChildText("ContinuationToken");
    if (token.empty()) return out;
    if (!seen.insert(token).second) {
      throw Error("ListBuckets returned a continuation token it had returned before");
    }
  }
}

std::string S3Client::GetBucketLocation(const Context& ctx, const std::string& bucket) const {
  http::ClientRequest request;
  request.url = session_.Endpoint("s3") + "/" + UriEncode(bucket, false) + "?location";
  XmlNode root = ParseXml(session_.Send(ctx, "s3", std::move(request), true).body);
  if (root.name != "LocationConstraint") throw Error("GetBucketLocation answer has no location");
  if (root.text.empty()) return "us-east-1";
  if (root.text == "EU") return "eu-west-1";
  return root.text;
}

}  // namespace sentrel::platform::aws
