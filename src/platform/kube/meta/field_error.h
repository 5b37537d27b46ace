// Field validation errors: one record per value of an object or a
// configuration that failed a check, as the API server's validators and
// admission code report them (the causes of an "Invalid" status). The type
// texts are the API server's own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_codec.h"

namespace sentrel::platform::kube::meta {

inline constexpr std::string_view kFieldValueInvalid = "FieldValueInvalid";
inline constexpr std::string_view kFieldValueForbidden = "FieldValueForbidden";

struct FieldError {
  // One of the type texts above.
  std::string type;
  // The path of the value ("spec.softDeleted", or a variable's name).
  std::string field;
  // The offending value as it stood; an empty text where the check names none.
  json::Json bad_value;
  std::string detail;

  bool operator==(const FieldError&) const = default;
};

using FieldErrors = std::vector<FieldError>;

// The value does not parse or is not one of the allowed values.
inline FieldError FieldValueInvalid(std::string field, json::Json bad_value, std::string detail) {
  return {std::string(kFieldValueInvalid), std::move(field), std::move(bad_value),
          std::move(detail)};
}

// The value parses but is not allowed here; the check reports no value.
inline FieldError FieldValueForbidden(std::string field, std::string detail) {
  return {std::string(kFieldValueForbidden), std::move(field), "", std::move(detail)};
}

}  // namespace sentrel::platform::kube::meta
