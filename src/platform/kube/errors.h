// Errors of the Kubernetes client.
//
// A request that the API server answers with an error status becomes an
// `ApiError` carrying the HTTP code, the Status reason and message (and the
// Status object itself). The outcomes that callers act on are their own types,
// all derived from `ApiError`, so that `IsError<NotFoundError>(e)` or the
// helpers below find them anywhere in a wrapped cause chain:
//
//   404 NotFoundError          409 ConflictError (stale resource version, apply
//   409 AlreadyExistsError         conflicts, failed preconditions)
//   410 GoneError (reason Expired for an expired resource version or
//       continue token, Gone for anything else)
//   429 TooManyRequestsError (with the server's Retry-After)
//   401 UnauthorizedError      403 ForbiddenError
//   422 InvalidError           503 ServiceUnavailableError
//
// Other codes are plain `ApiError`s. A request that got no answer at all
// (refused or broken connection, TLS failure, timeout) is a `TransportError`;
// a cancelled one is `sentrel::CanceledError`.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "platform/kube/meta/field_error.h"

namespace sentrel::platform::kube {

class ApiError : public Error {
 public:
  ApiError(int code, std::string reason, std::string message, json::Json status = nullptr);

  // HTTP status code of the answer.
  int code() const { return code_; }
  // The Status reason ("NotFound", "AlreadyExists", ...); derived from the
  // code when the server sent none.
  const std::string& reason() const { return reason_; }
  // The Status message (also the error text).
  const std::string& message() const { return message_; }
  // The Status object as the server sent it; null when the body was not one.
  const json::Json& status() const { return status_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
  json::Json status_;
};

class NotFoundError : public ApiError {
 public:
  using ApiError::ApiError;
};
class ConflictError : public ApiError {
 public:
  using ApiError::ApiError;
};
class AlreadyExistsError : public ApiError {
 public:
  using ApiError::ApiError;
};
class GoneError : public ApiError {
 public:
  using ApiError::ApiError;
};
class ForbiddenError : public ApiError {
 public:
  using ApiError::ApiError;
};
class UnauthorizedError : public ApiError {
 public:
  using ApiError::ApiError;
};
class ServiceUnavailableError : public ApiError {
 public:
  using ApiError::ApiError;
};
class InvalidError : public ApiError {
 public:
  using ApiError::ApiError;
};
class BadRequestError : public ApiError {
 public:
  using ApiError::ApiError;
};

// The errors that admission code and validators answer with, as the API
// server writes them: 400 BadRequest with `message`, and 422 Invalid
// "<Kind>[.<group>] \"<name>\" is invalid: <field>: <body>[, ...]" whose
// status details name the kind and carry one cause per field error.
BadRequestError NewBadRequest(std::string message);
InvalidError NewInvalid(std::string_view group, std::string_view kind, std::string_view name,
                        const platform::kube::meta::FieldErrors& errors);
// The text of one field error after its path: "Invalid value: <value>:
// <detail>" (a text value quoted, any other value as JSON), "Forbidden:
// <detail>", or for other types "<type>: <detail>".
std::string FieldErrorBody(const platform::kube::meta::FieldError& error);
class TooManyRequestsError : public ApiError {
 public:
  TooManyRequestsError(int code, std::string reason, std::string message, json::Json status,
                       std::optional<Duration> retry_after)
      : ApiError(code, std::move(reason), std::move(message), std::move(status)),
        retry_after_(retry_after) {}
  // The wait the server asked for, when it sent one.
  std::optional<Duration> retry_after() const { return retry_after_; }

 private:
  std::optional<Duration> retry_after_;
};

// The exchange with the API server failed without an answer.
class TransportError : public Error {
 public:
  using Error::Error;
  // `os_errno`: the system error of the connection (ECONNREFUSED, ...), 0
  // when there was none.
  TransportError(const std::string& message, int os_errno) : Error(message), os_errno_(os_errno) {}
  int os_errno() const { return os_errno_; }

 private:
  int os_errno_ = 0;
};

// The error for an answer with `code` (>= 400) and `body`: the body's Status
// when it is one, else the body text. `retry_after` comes from the header of
// that name. Returned as a pointer so that the dynamic type survives.
std::exception_ptr ErrorFromResponse(int code, std::string_view body,
                                     std::optional<Duration> retry_after = std::nullopt);

// The reason Kubernetes uses for an error code without a Status ("NotFound"
// for 404, "Gone" for 410, ...; apis/meta's table); empty for codes without
// one.
std::string_view ReasonForCode(int code);

bool IsNotFound(const std::exception& e);
bool IsConflict(const std::exception& e);
bool IsAlreadyExists(const std::exception& e);
// The resource version or continue token of a list or watch is too old.
bool IsGone(const std::exception& e);
bool IsTooManyRequests(const std::exception& e);
bool IsForbidden(const std::exception& e);
bool IsUnauthorized(const std::exception& e);
bool IsServiceUnavailable(const std::exception& e);
bool IsInvalid(const std::exception& e);

bool IsNotFound(const std::exception_ptr& e);
bool IsConflict(const std::exception_ptr& e);
bool IsAlreadyExists(const std::exception_ptr& e);
bool IsGone(const std::exception_ptr& e);

}  // namespace sentrel::platform::kube
