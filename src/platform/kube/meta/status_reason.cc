/*
 * Maps an HTTP status code to the reason text of a failure Status with a single switch; the
 * results view string constants, so they stay valid for the whole run.
 */
#include "platform/kube/meta/status_reason.h"

namespace sentrel::platform::kube::meta {

std::string_view ReasonForCode(int code) {
  switch (code) {
    case 400:
      return kReasonBadRequest;
    case 401:
      return kReasonUnauthorized;
    case 403:
      return kReasonForbidden;
    case 404:
      return kReasonNotFound;
    case 405:
      return kReasonMethodNotAllowed;
    case 406:
      return "NotAcceptable";
    case 409:
      // A 409 for an object that already exists also ends here: kReasonAlreadyExists is never
      // returned, so a caller that means it must name it.
      return kReasonConflict;
    case 410:
      return kReasonGone;
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return kReasonUnsupportedMediaType;
    case 422:
      return kReasonInvalid;
    case 429:
      return kReasonTooManyRequests;
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

}  // namespace sentrel::platform::kube::meta
