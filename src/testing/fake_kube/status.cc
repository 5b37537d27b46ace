/*
 * Builds the replies for failed requests, each with a Status object as its body. The named helpers
 * compose a message, a reason and details and pass them to Fail, which fills in a missing reason
 * and calls StatusBody for the document. Invalid also turns a list of field errors into one
 * message and a list of causes.
 */
#include "testing/fake_kube/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "platform/kube/meta/status_reason.h"

namespace sentrel::testing::fake_kube {
namespace {

// Gives the resource name used in messages, such as "deployments.apps", or plain "configmaps" for
// the core group, whose name is empty.
std::string Qualified(const FakeKind& kind) {
  return kind.group.empty() ? kind.resource : kind.resource + "." + kind.group;
}

// The "kind" entry holds the resource name here, while Invalid below puts the real kind there. The
// group is left out for core resources.
Json Details(const FakeKind& kind, const std::string& name) {
  Json d = {{"name", name}};
  if (!kind.group.empty()) d["group"] = kind.group;
  d["kind"] = kind.resource;
  return d;
}

}  // namespace

Json StatusBody(int code, std::string_view reason, const std::string& message, Json details) {
  Json status = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
                 {"status", "Failure"}, {"message", message}, {"reason", reason}};
  // A null `details`, the default, leaves the field out of the document instead of writing a null.
  if (!details.is_null()) status["details"] = std::move(details);
  status["code"] = code;
  return status;
}

Reply Fail(int code, const std::string& message, std::string_view reason, Json details) {
  // Callers that pass no reason, such as NoResource, get the one that belongs to the code.
  if (reason.empty()) reason = platform::kube::meta::ReasonForCode(code);
  // The code goes out twice, as the status of the reply and inside the body, and both come from
  // the same argument.
  return {code, StatusBody(code, reason, message, std::move(details))};
}

Reply NotFound(const FakeKind& kind, const std::string& name) {
  return Fail(404, fmt::format("{} {} not found", Qualified(kind), Quote(name)),
              platform::kube::meta::kReasonNotFound, Details(kind, name));
}

Reply AlreadyExists(const FakeKind& kind, const std::string& name) {
  return Fail(409, fmt::format("{} {} already exists", Qualified(kind), Quote(name)),
              platform::kube::meta::kReasonAlreadyExists, Details(kind, name));
}

Reply Conflict(const FakeKind& kind, const std::string& name, const std::string& why) {
  return Fail(
      409,
      fmt::format("Operation cannot be fulfilled on {} {}: {}", Qualified(kind), Quote(name), why),
      platform::kube::meta::kReasonConflict, Details(kind, name));
}

Reply StaleVersion(const FakeKind& kind, const std::string& name) {
  return Conflict(kind, name,
                  "the object has been modified; please apply your changes to the latest version "
                  "and try again");
}

Reply Expired(const std::string& message) {
  return Fail(410, message, platform::kube::meta::kReasonExpired);
}

Reply NoResource() { return Fail(404, "the server could not find the requested resource"); }

Reply MethodNotAllowed() {
  return Fail(405, "the server does not allow this method on the requested resource");
}

// A required or forbidden field is reported without its value. Each other type takes the "Invalid
// value" form.
std::string FieldError::Body(const Json& value) const {
  if (type == "FieldValueRequired")
    return detail.empty() ? "Required value" : "Required value: " + detail;
  if (type == "FieldValueForbidden") return "Forbidden: " + detail;
  // Strings are quoted and other values appear as JSON, so the number 70000 with the detail "too
  // big" reads: Invalid value: 70000: too big.
  std::string shown = value.is_string() ? Quote(value.get<std::string>()) : value.dump();
  return fmt::format("Invalid value: {}: {}", shown, detail);
}

Reply Invalid(const FakeKind& kind, const std::string& name, const FieldErrors& errors) {
  Json causes = Json::array();
  std::vector<std::string> texts;
  // Each error is used twice: as a structured cause for programs and as a "field: body" text for
  // the message.
  for (const auto& [error, value] : errors.errors) {
    std::string body = error.Body(value);
    causes.push_back({{"reason", error.type}, {"message", body}, {"field", error.field}});
    texts.push_back(error.field + ": " + body);
  }
  // A single error stands bare, while several are joined in brackets: "[a: Required value, b:
  // Required value]". An empty set would give "[]".
  std::string all =
      texts.size() == 1 ? texts[0] : "[" + fmt::format("{}", fmt::join(texts, ", ")) + "]";
  // The message names the kind, as in "Deployment.apps", and not the resource that Qualified
  // gives.
  std::string qualified = kind.group.empty() ? kind.kind : kind.kind + "." + kind.group;
  Json details = {{"name", name}};
  if (!kind.group.empty()) details["group"] = kind.group;
  details["kind"] = kind.kind;
  details["causes"] = causes;
  return Fail(422, fmt::format("{} {} is invalid: {}", qualified, Quote(name), all),
              platform::kube::meta::kReasonInvalid, details);
}

}  // namespace sentrel::testing::fake_kube
