/*
 * Turns failed API server answers into typed exceptions and builds the 400 and 422 errors that
 * validators return. ErrorFromResponse reads a reason and message from the body, fills a missing
 * reason from the code, and lets the two select the exception type. The New functions go the other
 * way and write a Status object next to the text. Both paths end in the ApiError constructor,
 * which supplies a message when there is none. The Is helpers at the end test for one type each.
 */
#include "platform/kube/errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/json_parse.h"
#include "base/text.h"
#include "platform/kube/meta/status_reason.h"

namespace sentrel::platform::kube {
namespace {

// Limit in bytes on the text taken from a body that is no Status, so that a 5000-byte proxy page
// leaves at most 1024 bytes in the message.
constexpr size_t kMaxBodyText = 1024;

// Keeps error text from being empty: code 500 with no message gives "the server responded with
// status 500".
std::string MessageFor(int code, const std::string& message) {
  if (!message.empty()) return message;
  return fmt::format("the server responded with status {}", code);
}

// make_exception_ptr stores an object of the static type T, so each caller must name the concrete
// class. Going through an ApiError value would slice it, and the Is helpers would no longer match.
template <typename T>
std::exception_ptr Make(int code, std::string reason, std::string message, json::Json status) {
  return std::make_exception_ptr(T(code, std::move(reason), std::move(message), std::move(status)));
}

}  // namespace

// MessageFor runs twice, for the base text and for message_, so what() and message() agree. The
// parameter must therefore not be moved from in the first call.
ApiError::ApiError(int code, std::string reason, std::string message, json::Json status)
    : Error(MessageFor(code, message)),
      code_(code),
      reason_(std::move(reason)),
      message_(MessageFor(code, message)),
      status_(std::move(status)) {}

std::string FieldErrorBody(const platform::kube::meta::FieldError& error) {
  // Only this type shows the rejected value: the number 70000 with detail "too large" gives
  // "Invalid value: 70000: too large". The other two forms leave bad_value out.
  if (error.type == platform::kube::meta::kFieldValueInvalid) {
    std::string shown = error.bad_value.is_string() ? Quote(error.bad_value.get<std::string>())
                                                    : error.bad_value.dump();
    return fmt::format("Invalid value: {}: {}", shown, error.detail);
  }
  if (error.type == platform::kube::meta::kFieldValueForbidden) return "Forbidden: " + error.detail;
  return fmt::format("{}: {}", error.type, error.detail);
}

BadRequestError NewBadRequest(std::string message) {
  // The status takes a copy of the message, so it has to be built before the message is moved into
  // the exception below.
  json::Json status = {{"kind", "Status"},
                       {"apiVersion", "v1"},
                       {"metadata", json::Json::object()},
                       {"status", "Failure"},
                       {"message", message},
                       {"reason", platform::kube::meta::kReasonBadRequest},
                       {"code", 400}};
  return BadRequestError(400, std::string(platform::kube::meta::kReasonBadRequest),
                         std::move(message), std::move(status));
}

InvalidError NewInvalid(std::string_view group, std::string_view kind, std::string_view name,
                        const platform::kube::meta::FieldErrors& errors) {
  json::Json causes = json::Json::array();
  std::vector<std::string> texts;
  for (const platform::kube::meta::FieldError& e : errors) {
    // The same body goes into the cause and into the summary text, which keeps the two in step.
    std::string body = FieldErrorBody(e);
    causes.push_back({{"reason", e.type}, {"message", body}, {"field", e.field}});
    texts.push_back(e.field + ": " + body);
  }
  // A single error stands bare, while two or more are joined as "[a: ..., b: ...]". An empty list
  // of errors gives "[]".
  std::string all =
      texts.size() == 1 ? texts[0] : "[" + fmt::format("{}", fmt::join(texts, ", ")) + "]";
  // Kind "Deployment" in group "apps" reads "Deployment.apps"; a core kind such as "Pod" has no
  // suffix.
  std::string qualified = group.empty() ? std::string(kind) : fmt::format("{}.{}", kind, group);
  std::string message = fmt::format("{} {} is invalid: {}", qualified, Quote(name), all);
  json::Json details = {{"name", name}};
  // For the core group the key is left out rather than set to an empty string.
  if (!group.empty()) details["group"] = group;
  details["kind"] = kind;
  details["causes"] = std::move(causes);
  json::Json status = {{"kind", "Status"},
                       {"apiVersion", "v1"},
                       {"metadata", json::Json::object()},
                       {"status", "Failure"},
                       {"message", message},
                       {"reason", platform::kube::meta::kReasonInvalid},
                       {"details", std::move(details)},
                       {"code", 422}};
  return InvalidError(422, std::string(platform::kube::meta::kReasonInvalid), std::move(message),
                      std::move(status));
}

std::string_view ReasonForCode(int code) { return platform::kube::meta::ReasonForCode(code); }

std::exception_ptr ErrorFromResponse(int code, std::string_view body,
                                     std::optional<Duration> retry_after) {
  std::string reason;
  std::string message;
  json::Json status;
  // A body that is no JSON, or nests too deep to keep, is no Status.
  json::Json parsed;
  // A parse failure is swallowed on purpose: parsed stays null, fails the object test below, and
  // the body is used as plain text.
  try {
    parsed = json::Parse(body);
  } catch (const json::ParseError&) {
  }
  // The object test must come first, since a body may be valid JSON and still be an array or a
  // number, on which a lookup by key is an error.
  if (parsed.is_object() && parsed.value("kind", "") == "Status") {
    status = std::move(parsed);
    // A missing or non-string field is skipped, which leaves the reason to the code and the
    // message to the constructor's default.
    if (auto it = status.find("reason"); it != status.end() && it->is_string()) {
      reason = it->get<std::string>();
    }
    if (auto it = status.find("message"); it != status.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  } else {
    message = std::string(body.substr(0, kMaxBodyText));
    // Proxies often end their text with a newline. A body of only blanks and newlines shrinks to
    // nothing and then gets the default message.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  // Must precede the tests below, which pass this reason on to the exception.
  if (reason.empty()) reason = std::string(ReasonForCode(code));

  // The reason decides where the server gave one the code does not imply
  // (409 is a conflict unless the reason says the object already exists).
  if (reason == "AlreadyExists") {
    return Make<AlreadyExistsError>(code, reason, message, status);
  }
  // From here on either the reason or the code is enough, and the first match wins. Reason
  // "NotFound" with code 500 is a NotFoundError, and so is reason "Forbidden" with code 404,
  // because this test comes before the one for 403.
  if (reason == "NotFound" || code == 404) {
    return Make<NotFoundError>(code, reason, message, status);
  }
  if (reason == "Conflict" || code == 409) {
    return Make<ConflictError>(code, reason, message, status);
  }
  if (reason == "Gone" || reason == "Expired" || code == 410) {
    return Make<GoneError>(code, reason, message, status);
  }
  if (reason == "TooManyRequests" || code == 429) {
    // Built without Make, whose four arguments have no place for retry_after.
    return std::make_exception_ptr(
        TooManyRequestsError(code, reason, message, status, retry_after));
  }
  if (reason == "Forbidden" || code == 403) {
    return Make<ForbiddenError>(code, reason, message, status);
  }
  if (reason == "Unauthorized" || code == 401) {
    return Make<UnauthorizedError>(code, reason, message, status);
  }
  if (reason == "Invalid" || code == 422) {
    return Make<InvalidError>(code, reason, message, status);
  }
  if (reason == "ServiceUnavailable" || code == 503) {
    return Make<ServiceUnavailableError>(code, reason, message, status);
  }
  // Reached when neither reason nor code matched, as for a bare 400 or 500.
  return Make<ApiError>(code, reason, message, status);
}

// The typed errors are siblings under ApiError, so IsConflict is false for an AlreadyExistsError
// even though both usually arrive as 409.
bool IsNotFound(const std::exception& e) { return IsError<NotFoundError>(e); }
bool IsConflict(const std::exception& e) { return IsError<ConflictError>(e); }
bool IsAlreadyExists(const std::exception& e) { return IsError<AlreadyExistsError>(e); }
bool IsGone(const std::exception& e) { return IsError<GoneError>(e); }
bool IsTooManyRequests(const std::exception& e) { return IsError<TooManyRequestsError>(e); }
bool IsForbidden(const std::exception& e) { return IsError<ForbiddenError>(e); }
bool IsUnauthorized(const std::exception& e) { return IsError<UnauthorizedError>(e); }
bool IsServiceUnavailable(const std::exception& e) { return IsError<ServiceUnavailableError>(e); }
bool IsInvalid(const std::exception& e) { return IsError<InvalidError>(e); }

// Overloads for a stored exception, such as the result of ErrorFromResponse, which spare the
// caller a rethrow.
bool IsNotFound(const std::exception_ptr& e) { return IsError<NotFoundError>(e); }
bool IsConflict(const std::exception_ptr& e) { return IsError<ConflictError>(e); }
bool IsAlreadyExists(const std::exception_ptr& e) { return IsError<AlreadyExistsError>(e); }
bool IsGone(const std::exception_ptr& e) { return IsError<GoneError>(e); }

}  // namespace sentrel::platform::kube
