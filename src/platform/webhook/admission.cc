#include "platform/webhook/admission.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/text.h"
#include "platform/webhook/json_patch.h"

namespace sentrel::platform::webhook {

namespace {

// The status of a response as the API server reads it (a metav1.Status).
Json EncodeStatus(const AdmissionStatus& status) {
  Json out = Json::object();
  if (status.code != 0) out["code"] = status.code;
  if (!status.message.empty()) out["message"] = status.message;
  if (!status.reason.empty()) out["reason"] = status.reason;
  if (!status.details.is_null()) out["details"] = status.details;
  return out;
}

std::string TextOf(const Json& review, const char* key) {
  auto it = review.find(key);
  return it != review.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The deepest nesting of arrays and objects in JSON text, counted up to
// `limit + 1`; brackets inside strings do not count. For text that is not
// JSON the figure means nothing, and parsing fails anyway.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

AdmissionResponse Allowed(std::string message) {
  return AdmissionResponse{.allowed = true, .result = AdmissionStatus{200, std::move(message)}};
}

AdmissionResponse Denied(std::string message) {
  return AdmissionResponse{.allowed = false, .result = AdmissionStatus{403, std::move(message)}};
}

AdmissionResponse RefusedWithStatus(const Json& status) {
  AdmissionStatus result;
  if (auto it = status.find("code"); it != status.end() && it->is_number_integer())
    result.code = it->get<int32_t>();
  if (auto it = status.find("message"); it != status.end() && it->is_string())
    result.message = it->get<std::string>();
  if (auto it = status.find("reason"); it != status.end() && it->is_string())
    result.reason = it->get<std::string>();
  if (auto it = status.find("details"); it != status.end()) result.details = *it;
  return AdmissionResponse{.allowed = false, .result = std::move(result)};
}

AdmissionResponse Errored(int32_t code, std::string message) {
  return AdmissionResponse{.allowed = false, .result = AdmissionStatus{code, std::move(message)}};
}

AdmissionResponse PatchResponse(const Json& original, const Json& mutated) {
  AdmissionResponse response = Allowed();
  Json patch = CreateJsonPatch(original, mutated);
  if (!patch.empty()) response.patch = std::move(patch);
  return response;
}

AdmissionRequest DecodeAdmissionReview(const Json& review) {
  if (!review.is_object()) throw Error("admission review is not a JSON object");
  std::string api_version = TextOf(review, "apiVersion");
  std::string kind = TextOf(review, "kind");
  if (api_version != kAdmissionApiVersion || kind != kAdmissionReviewKind) {
    throw Error(fmt::format("expected an {} {}, got apiVersion {} kind {}", kAdmissionApiVersion,
                            kAdmissionReviewKind, Quote(api_version), Quote(kind)));
  }
  auto it = review.find("request");
  if (it == review.end() || it->is_null()) throw Error("admission review has no request");
  AdmissionRequest request;
  try {
    json::DecodeInto(*it, request);
  } catch (const json::DecodeError&) {
    throw Wrap("failed to decode admission request");
  }
  if (request.uid.empty()) throw Error("admission request has no uid");
  return request;
}

AdmissionRequest ParseAdmissionReview(std::string_view body) {
  if (NestingDepth(body, kMaxReviewDepth) > kMaxReviewDepth) {
    throw Error(fmt::format("admission review nests deeper than {} levels", kMaxReviewDepth));
  }
  Json review;
  try {
    review = Json::parse(body);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  return DecodeAdmissionReview(review);
}

Json EncodeAdmissionReview(const AdmissionResponse& response) {
  Json out = Json::object();
  out["uid"] = response.uid;
  out["allowed"] = response.allowed;
  if (response.result) out["status"] = EncodeStatus(*response.result);
  if (response.patch) {
    out["patch"] = EncodeBase64(response.patch->dump());
    out["patchType"] = "JSONPatch";
  }
  return Json{
      {"apiVersion", kAdmissionApiVersion},
      {"kind", kAdmissionReviewKind},
      {"response", std::move(out)},
  };
}

}  // namespace sentrel::platform::webhook
