// Errors of the agent.
//
// Every failure is an exception derived from `sentrel::Error`. A failure that
// is reported on is wrapped with a short lower-case context phrase in front of
// its cause ("failed to list databases: <cause>"); `Wrap` keeps the cause so
// that callers can still test for a typed error further down the chain with
// `IsError<T>` / `FindError<T>`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace sentrel {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // An error whose text is "<message>: <cause text>" and which keeps `cause`.
  Error(const std::string& message, std::exception_ptr cause);

  // The wrapped cause, or null.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The text of any exception held by `e` (empty when `e` is null).
std::string ErrorText(const std::exception_ptr& e);

// Wraps the exception currently being handled: use inside a catch block.
//   catch (...) { throw Wrap("failed to list databases"); }
Error Wrap(std::string_view phrase);
// Wraps an explicit cause.
Error Wrap(std::string_view phrase, std::exception_ptr cause);

namespace internal {
const std::exception* Unwrap(const std::exception& e);
}  // namespace internal

// Finds the first exception of type T in the cause chain of `e`, or null.
template <typename T>
const T* FindError(const std::exception& e) {
  for (const std::exception* cur = &e; cur != nullptr; cur = internal::Unwrap(*cur)) {
    if (auto* t = dynamic_cast<const T*>(cur)) return t;
  }
  return nullptr;
}

template <typename T>
bool IsError(const std::exception& e) {
  return FindError<T>(e) != nullptr;
}

template <typename T>
bool IsError(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return IsError<T>(ex);
  } catch (...) {
  }
  return false;
}

// An operation ended because its Context was cancelled.
class CanceledError : public Error {
 public:
  CanceledError() : Error("context canceled") {}

 protected:
  explicit CanceledError(const std::string& text) : Error(text) {}
};

// An operation ended because its Context passed its deadline.
class DeadlineExceededError : public CanceledError {
 public:
  DeadlineExceededError() : CanceledError("context deadline exceeded") {}
};

}  // namespace sentrel
