// Fuzz target of the admission webhook: a posted AdmissionReview body, as
// the webhook server hands it to a handler, without the HTTP transport.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/webhook/admission.h"
#include "platform/webhook/json_patch.h"
#include "platform/webhook/server.h"

namespace sentrel::fuzz {
namespace {

using json::Json;
namespace webhook = platform::webhook;

// A mutating handler as the agent's are: it labels the object under review.
Json Mutated(const Json& object) {
  Json mutated = object;
  Json& metadata = mutated["metadata"];
  if (!metadata.is_object()) metadata = Json::object();
  Json& labels = metadata["labels"];
  if (!labels.is_object()) labels = Json::object();
  labels["example.com/reviewed~by"] = "fuzz";
  return mutated;
}

webhook::AdmissionResponse Handle(const Context&, const webhook::AdmissionRequest& request) {
  if (!request.object.is_object()) return webhook::Allowed();
  return webhook::PatchResponse(request.object, Mutated(request.object));
}

// JSON objects are unordered; a patch may add keys in another order.
bool SameJson(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Applies the patch of an answered review to `object`.
Json Patched(const Json& object, const Json& answer) {
  const Json& response = answer.at("response");
  if (!response.contains("patch")) return object;
  SENTREL_FUZZ_CHECK(response.at("patchType") == "JSONPatch", "the patch type is JSONPatch");
  std::optional<std::string> patch = DecodeBase64(response.at("patch").get<std::string>());
  SENTREL_FUZZ_CHECK(patch.has_value(), "the patch is base64");
  return object.patch(Json::parse(*patch));
}

}  // namespace

int FuzzAdmissionReview(const uint8_t* data, size_t size) {
  webhook::ReviewAnswer answer =
      webhook::AnswerReview(Context::Background(), AsText(data, size), Handle);
  if (answer.status != 200) {
    SENTREL_FUZZ_CHECK(answer.status == 400, "a review is answered or refused with 400");
    return 0;
  }
  Json reply = Json::parse(answer.body);
  SENTREL_FUZZ_CHECK(reply.at("kind") == "AdmissionReview", "the answer is an AdmissionReview");
  // The answered review was decodable; decode it again to see what the
  // handler saw.
  webhook::AdmissionRequest request = webhook::ParseAdmissionReview(AsText(data, size));
  SENTREL_FUZZ_CHECK(reply["response"]["uid"] == request.uid, "the answer carries the uid");
  // The review's reader builds what the JSON library's own reader builds.
  Json library = Json::parse(AsText(data, size))["request"];
  SENTREL_FUZZ_CHECK(request.object.dump() == library.value("object", Json()).dump() &&
                         request.old_object.dump() == library.value("oldObject", Json()).dump(),
                     "the objects read as the JSON library reads them");
  if (request.object.is_object()) {
    SENTREL_FUZZ_CHECK(reply["response"]["allowed"] == true, "the handler's answer is sent");
    SENTREL_FUZZ_CHECK(SameJson(Patched(request.object, reply), Mutated(request.object)),
                       "the patch turns the object into the mutated one");
    if (request.old_object.is_object()) {
      Json diff = webhook::CreateJsonPatch(request.old_object, request.object);
      SENTREL_FUZZ_CHECK(SameJson(request.old_object.patch(diff), request.object),
                         "a patch between two versions applies");
      SENTREL_FUZZ_CHECK(diff == Json::diff(request.old_object, request.object),
                         "the patch is the JSON library's difference");
    }
  }
  return 0;
}

}  // namespace sentrel::fuzz
