// The one failure that the shared service library raises instead of
// returning: unusable configuration or logger settings, and fatal log entries.
#pragma once

#include <string>

#include "base/error.h"

namespace sentrel::skeleton {

class FatalError : public Error {
 public:
  explicit FatalError(const std::string& message) : Error(message) {}
};

}  // namespace sentrel::skeleton
