#include "platform/webhook/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/context.h"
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

// Objects with more keys than this get an index while they are read, so that
// a review with many keys in one object reads in linear time.
constexpr size_t kIndexedKeys = 32;
// Values read between two looks at the Context.
constexpr size_t kValuesPerCheck = 4096;

// Builds the document of a review from the parser's events, as
// nlohmann's own builder does (a repeated key keeps its first place and its
// last value), but without searching the keys of a large object one by one
// for every key added, which made reading quadratic in an object's keys.
// Ends with the Context's error when it ends first.
class ReviewBuilder {
 public:
  explicit ReviewBuilder(const Context& ctx) : ctx_(ctx) {}

  Json Take() { return std::move(root_); }

  bool null() { return Value(nullptr); }
  bool boolean(bool v) { return Value(v); }
  bool number_integer(Json::number_integer_t v) { return Value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Value(v); }
  bool string(Json::string_t& v) { return Value(v); }
  bool binary(Json::binary_t& v) { return Value(Json::binary(v)); }

  bool start_object(std::size_t) {
    Frame frame;
    frame.value = Place(Json::object());
    frame.object = &frame.value->get_ref<Json::object_t&>();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool key(Json::string_t& key) {
    Frame& frame = stack_.back();
    // ordered_map is a vector of pairs; appending to it directly skips its
    // linear search for an existing key, which the index takes over.
    auto& entries = static_cast<std::vector<Json::object_t::value_type>&>(*frame.object);
    if (frame.index == nullptr && entries.size() >= kIndexedKeys) {
      frame.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < entries.size(); ++i) frame.index->emplace(entries[i].first, i);
    }
    if (frame.index != nullptr) {
      auto [it, added] = frame.index->try_emplace(key, entries.size());
      if (!added) {
        pending_ = &entries[it->second].second;
        return true;
      }
    } else {
      for (auto& entry : entries) {
        if (entry.first == key) {
          pending_ = &entry.second;
          return true;
        }
      }
    }
    entries.emplace_back(key, nullptr);
    pending_ = &entries.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    Frame frame;
    frame.value = Place(Json::array());
    frame.array = &frame.value->get_ref<Json::array_t&>();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw Error(e.what());
  }

 private:
  struct Frame {
    Json* value = nullptr;
    Json::object_t* object = nullptr;  // or
    Json::array_t* array = nullptr;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Puts `v` where the document reads on; returns where it went. A value's
  // place stays put while its children are read: nothing is added to its
  // parent until it ends.
  Json* Place(Json v) {
    if (++values_ % kValuesPerCheck == 0) ctx_.ThrowIfDone();
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.array != nullptr) {
      top.array->push_back(std::move(v));
      return &top.array->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  bool Value(Json v) {
    Place(std::move(v));
    return true;
  }

  const Context& ctx_;
  Json root_;
  std::vector<Frame> stack_;
  Json* pending_ = nullptr;
  size_t values_ = 0;
};

// Moves the member `key` of `object` out into `out`, leaving null behind.
void TakeMember(Json& object, const char* key, Json& out) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end()) out = std::exchange(it.value(), nullptr);
}

// DecodeAdmissionReview of a review that may be taken apart: the objects
// under review are moved into the request, not copied.
AdmissionRequest DecodeOwnedReview(Json review) {
  Json object, old_object;
  if (review.is_object()) {
    auto it = review.find("request");
    if (it != review.end()) {
      TakeMember(*it, "object", object);
      TakeMember(*it, "oldObject", old_object);
    }
  }
  AdmissionRequest request = DecodeAdmissionReview(review);
  request.object = std::move(object);
  request.old_object = std::move(old_object);
  return request;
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
  return PatchResponse(Context::Background(), original, mutated);
}

AdmissionResponse PatchResponse(const Context& ctx, const Json& original, const Json& mutated) {
  AdmissionResponse response = Allowed();
  Json patch = CreateJsonPatch(ctx, original, mutated);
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
  return ParseAdmissionReview(Context::Background(), body);
}

AdmissionRequest ParseAdmissionReview(const Context& ctx, std::string_view body) {
  if (NestingDepth(body, kMaxReviewDepth) > kMaxReviewDepth) {
    throw Error(fmt::format("admission review nests deeper than {} levels", kMaxReviewDepth));
  }
  ctx.ThrowIfDone();
  ReviewBuilder builder(ctx);
  try {
    Json::sax_parse(body, &builder);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  return DecodeOwnedReview(builder.Take());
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
