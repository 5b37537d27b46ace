#include "base/error.h"

#include <fmt/format.h>

namespace sentrel {

Error::Error(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(cause ? fmt::format("{}: {}", message, ErrorText(cause)) : message),
      cause_(std::move(cause)) {}

std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Error Wrap(std::string_view phrase) { return Error(std::string(phrase), std::current_exception()); }

Error Wrap(std::string_view phrase, std::exception_ptr cause) {
  return Error(std::string(phrase), std::move(cause));
}

namespace internal {
const std::exception* Unwrap(const std::exception& e) {
  auto* err = dynamic_cast<const Error*>(&e);
  if (err == nullptr || !err->cause()) return nullptr;
  try {
    std::rethrow_exception(err->cause());
  } catch (const std::exception& inner) {
    // The exception object lives as long as the exception_ptr that holds it,
    // which lives as long as `e`.
    return &inner;
  } catch (...) {
  }
  return nullptr;
}
}  // namespace internal

}  // namespace sentrel
