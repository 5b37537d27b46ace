// The admission review of Kubernetes (admission.k8s.io/v1): the request that
// the API server sends to an admission webhook, and the response a handler
// gives.
//
// The objects under review stay raw JSON, exactly as the API server sent
// them, so that a mutating handler can compute its patch against the very
// document the API server will apply it to (see json_patch.h).
//
// A response allows or refuses the request, may carry a status (code and
// message, shown to the user on a refusal), and, when it allows, a JSON patch
// (RFC 6902) that the API server applies to the object. The server fills in
// the request's UID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_codec.h"

namespace sentrel::platform::webhook {

using json::Json;

inline constexpr char kAdmissionApiVersion[] = "admission.k8s.io/v1";
inline constexpr char kAdmissionReviewKind[] = "AdmissionReview";

struct GroupVersionKind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  bool operator==(const GroupVersionKind&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"group", &GroupVersionKind::group},
      json::Field{"version", &GroupVersionKind::version},
      json::Field{"kind", &GroupVersionKind::kind},
  };
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  bool operator==(const GroupVersionResource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"group", &GroupVersionResource::group},
      json::Field{"version", &GroupVersionResource::version},
      json::Field{"resource", &GroupVersionResource::resource},
  };
};

// Who made the request to the API server.
struct UserInfo {
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
  static constexpr auto kFields = json::Fields{
      json::Field{"username", &UserInfo::username, json::kOmitEmpty},
      json::Field{"uid", &UserInfo::uid, json::kOmitEmpty},
      json::Field{"groups", &UserInfo::groups, json::kOmitEmpty},
      json::Field{"extra", &UserInfo::extra, json::kOmitEmpty},
  };
};

struct AdmissionRequest {
  // Identifies this admission call; not the object's UID.
  std::string uid;
  GroupVersionKind kind;
  GroupVersionResource resource;
  std::string sub_resource;
  std::optional<GroupVersionKind> request_kind;
  std::optional<GroupVersionResource> request_resource;
  std::string request_sub_resource;
  std::string name;
  std::string namespace_;
  // "CREATE", "UPDATE", "DELETE" or "CONNECT".
  std::string operation;
  UserInfo user_info;
  // The object as it would be stored (null for DELETE), and the stored one
  // (UPDATE and DELETE only).
  Json object;
  Json old_object;
  std::optional<bool> dry_run;
  Json options;

  static constexpr auto kFields = json::Fields{
      json::Field{"uid", &AdmissionRequest::uid},
      json::Field{"kind", &AdmissionRequest::kind},
      json::Field{"resource", &AdmissionRequest::resource},
      json::Field{"subResource", &AdmissionRequest::sub_resource, json::kOmitEmpty},
      json::Field{"requestKind", &AdmissionRequest::request_kind, json::kOmitEmpty},
      json::Field{"requestResource", &AdmissionRequest::request_resource, json::kOmitEmpty},
      json::Field{"requestSubResource", &AdmissionRequest::request_sub_resource, json::kOmitEmpty},
      json::Field{"name", &AdmissionRequest::name, json::kOmitEmpty},
      json::Field{"namespace", &AdmissionRequest::namespace_, json::kOmitEmpty},
      json::Field{"operation", &AdmissionRequest::operation},
      json::Field{"userInfo", &AdmissionRequest::user_info},
      json::Field{"object", &AdmissionRequest::object, json::kOmitEmpty},
      json::Field{"oldObject", &AdmissionRequest::old_object, json::kOmitEmpty},
      json::Field{"dryRun", &AdmissionRequest::dry_run, json::kOmitEmpty},
      json::Field{"options", &AdmissionRequest::options, json::kOmitEmpty},
  };
};

// The status of a response; its message reaches the user on a refusal.
struct AdmissionStatus {
  int32_t code = 0;
  std::string message;
  // The Status reason and details of a refusal that carries a status error
  // ("Invalid" with the field causes, "BadRequest"); empty otherwise.
  std::string reason;
  Json details;
  bool operator==(const AdmissionStatus&) const = default;
};

struct AdmissionResponse {
  // Set by the server from the request.
  std::string uid;
  bool allowed = false;
  std::optional<AdmissionStatus> result;
  // JSON patch operations (an array), applied by the API server to the
  // object when the request is allowed.
  std::optional<Json> patch;
};

// Allows the request unchanged, with status code 200.
AdmissionResponse Allowed(std::string message = "");
// Refuses the request with status code 403.
AdmissionResponse Denied(std::string message);
// Refuses the request because handling it failed, with `code` (400 for a
// request that cannot be served, 500 for a failure of the handler).
AdmissionResponse Errored(int32_t code, std::string message);
// Refuses the request with a status error's Status object (code, message,
// reason and details as it holds them).
AdmissionResponse RefusedWithStatus(const Json& status);
// Allows the request with the patch that turns `original` (the request's raw
// object) into `mutated`; without differences, no patch. Throws
// sentrel::Error when either is not a JSON object, and the error of `ctx`
// (CanceledError) when it ends before the patch is made.
AdmissionResponse PatchResponse(const Context& ctx, const Json& original, const Json& mutated);
AdmissionResponse PatchResponse(const Json& original, const Json& mutated);

// Decodes an AdmissionReview document. Throws sentrel::Error when it is not a
// v1 AdmissionReview with a request that has a UID.
AdmissionRequest DecodeAdmissionReview(const Json& review);

// The deepest nesting of arrays and objects that a posted review may have.
// The objects the agent reviews nest a few dozen levels; the bound keeps the
// recursive copies, comparisons and diffs of a review's JSON within the
// stack of a worker thread.
inline constexpr int kMaxReviewDepth = 1000;

// Parses and decodes the body of a posted AdmissionReview, in time linear in
// its size. Throws sentrel::Error for text that is not JSON, nests deeper
// than kMaxReviewDepth, or is no review DecodeAdmissionReview accepts, and
// the error of `ctx` (CanceledError) when it ends first.
AdmissionRequest ParseAdmissionReview(const Context& ctx, std::string_view body);
AdmissionRequest ParseAdmissionReview(std::string_view body);
// The AdmissionReview document that answers with `response`; the patch is
// written as base64 with patch type "JSONPatch".
Json EncodeAdmissionReview(const AdmissionResponse& response);

}  // namespace sentrel::platform::webhook
