// The reasons of a failure Status, as the API server names them, and the one
// it gives each HTTP code that it answers without a more specific reason.
// The client reads a reason to tell outcomes apart; the test server answers
// with the same table, so that the two cannot drift apart.
#pragma once

#include <string_view>

namespace sentrel::platform::kube::meta {

inline constexpr std::string_view kReasonBadRequest = "BadRequest";
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view kReasonForbidden = "Forbidden";
inline constexpr std::string_view kReasonNotFound = "NotFound";
inline constexpr std::string_view kReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kReasonConflict = "Conflict";
// 410 for anything but an old resource version or continue token.
inline constexpr std::string_view kReasonGone = "Gone";
// 410 for a watch or list from a resource version or continue token the
// server no longer has.
inline constexpr std::string_view kReasonExpired = "Expired";
inline constexpr std::string_view kReasonInvalid = "Invalid";
inline constexpr std::string_view kReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kReasonMethodNotAllowed = "MethodNotAllowed";

// "NotFound" for 404, "Gone" for 410, ...; empty for a code without one.
std::string_view ReasonForCode(int code);

}  // namespace sentrel::platform::kube::meta
